#pragma once

#include <cstddef>
#include <type_traits>

#include "tessaformc/bytecode/AbstractInstruction_tf.h"
#include "tessaformc/bytecode/BranchInstruction_tf.h"
#include "tessaformc/bytecode/ImmediateByteInstruction_tf.h"
#include "tessaformc/bytecode/ImmediateIntInstruction_tf.h"
#include "tessaformc/bytecode/ImmediateShortInstruction_tf.h"
#include "tessaformc/bytecode/LookupSwitchInstruction_tf.h"
#include "tessaformc/bytecode/SimpleInstruction_tf.h"
#include "tessaformc/bytecode/TableSwitchInstruction_tf.h"

namespace tessaform {

namespace detail {

// `insn` as a pointer to T, const when `insn` is.
template <class T, class Insn>
auto* asConcrete(Insn* insn) {
    if constexpr (std::is_const_v<Insn>) {
        return static_cast<const T*>(insn);
    } else {
        return static_cast<T*>(insn);
    }
}

}  // namespace detail

// Calls `f` with the instruction cast to its concrete class, which its kind
// names exactly. The loops that touch every instruction of a method (sizes,
// writing, releasing) call the concrete operations directly through it, so
// that the small ones are inlined instead of called through the vtable.
template <class Insn, class F>
decltype(auto) withConcreteClass(Insn* insn, F&& f) {
    using detail::asConcrete;
    switch (insn->kind()) {
    case InstructionKind::Simple: return f(asConcrete<SimpleInstruction>(insn));
    case InstructionKind::Branch: return f(asConcrete<BranchInstruction>(insn));
    case InstructionKind::ImmediateByte: return f(asConcrete<ImmediateByteInstruction>(insn));
    case InstructionKind::Increment: return f(asConcrete<IncrementInstruction>(insn));
    case InstructionKind::ImmediateShort: return f(asConcrete<ImmediateShortInstruction>(insn));
    case InstructionKind::InvokeInterface: return f(asConcrete<InvokeInterfaceInstruction>(insn));
    case InstructionKind::Multianewarray: return f(asConcrete<MultianewarrayInstruction>(insn));
    case InstructionKind::ImmediateInt: return f(asConcrete<ImmediateIntInstruction>(insn));
    case InstructionKind::TableSwitch: return f(asConcrete<TableSwitchInstruction>(insn));
    case InstructionKind::LookupSwitch: break;
    }
    return f(asConcrete<LookupSwitchInstruction>(insn));
}

// getSize and write of the concrete class, without a virtual call.
inline std::int32_t instructionSize(const AbstractInstruction* insn) {
    // Every kind but the switches has a size of its own, two bytes more (one
    // for a plain immediate) behind a wide prefix; a table gives it without a
    // branch on the kind.
    static constexpr std::int32_t kSize[] = {1, 3, 2, 3, 3, 5, 4, 5, 0, 0};
    static constexpr std::int32_t kWideExtra[] = {0, 0, 1, 2, 0, 0, 0, 0, 0, 0};
    static constexpr bool kNotWide = false;
    InstructionKind kind = insn->kind();
    if (insn->isSwitch()) {
        return withConcreteClass(insn, [](auto* i) {
            using T = std::remove_const_t<std::remove_pointer_t<decltype(i)>>;
            return i->T::getSize();
        });
    }
    bool widened = kind == InstructionKind::ImmediateByte || kind == InstructionKind::Increment;
    const bool* wide = widened ? &static_cast<const ImmediateByteInstruction*>(insn)->wide : &kNotWide;
    return kSize[std::size_t(kind)] + kWideExtra[std::size_t(kind)] * std::int32_t(*wide);
}

inline void writeInstruction(const AbstractInstruction* insn, ByteCodeOutput& out) {
    withConcreteClass(insn, [&out](auto* i) {
        using T = std::remove_const_t<std::remove_pointer_t<decltype(i)>>;
        i->T::write(out);
    });
}

namespace detail {

// The free list of each instruction class by kind, but for the lookup switch,
// whose release also gives its pairs back.
struct InstructionFreeLists {
    static constexpr std::size_t kKinds = std::size_t(InstructionKind::LookupSwitch) + 1;
    mervolant::PoolMember** byKind[kKinds] = {};

    constexpr InstructionFreeLists() {
        byKind[std::size_t(InstructionKind::Simple)] = mervolant::Pooled<SimpleInstruction>::headCell();
        byKind[std::size_t(InstructionKind::Branch)] = mervolant::Pooled<BranchInstruction>::headCell();
        byKind[std::size_t(InstructionKind::ImmediateByte)] = mervolant::Pooled<ImmediateByteInstruction>::headCell();
        byKind[std::size_t(InstructionKind::Increment)] = mervolant::Pooled<IncrementInstruction>::headCell();
        byKind[std::size_t(InstructionKind::ImmediateShort)] =
            mervolant::Pooled<ImmediateShortInstruction>::headCell();
        byKind[std::size_t(InstructionKind::InvokeInterface)] =
            mervolant::Pooled<InvokeInterfaceInstruction>::headCell();
        byKind[std::size_t(InstructionKind::Multianewarray)] =
            mervolant::Pooled<MultianewarrayInstruction>::headCell();
        byKind[std::size_t(InstructionKind::ImmediateInt)] = mervolant::Pooled<ImmediateIntInstruction>::headCell();
        byKind[std::size_t(InstructionKind::TableSwitch)] = mervolant::Pooled<TableSwitchInstruction>::headCell();
    }
};

inline constexpr InstructionFreeLists kInstructionFreeLists;

}  // namespace detail

// release of the concrete class: the object goes onto its class's free list,
// found by kind, without a call or a branch on the kind.
inline void releaseInstruction(AbstractInstruction* insn) {
    mervolant::PoolMember** head = detail::kInstructionFreeLists.byKind[std::size_t(insn->kind())];
    if (head == nullptr) {
        insn->release();
        return;
    }
    mervolant::PoolMember* m = insn;
    m->nextFree = *head;
    *head = m;
}

}  // namespace tessaform
