#include "tessaformc/bytecode/InsertionPoint_tf.h"

#include "runtime/Pooled.h"

namespace tessaform {

mervolant::VectorPool<InsertionPoint*>& gInsertionPointListPool = *new mervolant::VectorPool<InsertionPoint*>();

InsertionPoint* InsertionPoint::create(std::int32_t instructionIndex, InstructionList* codeBefore,
                                       InstructionList* codeAfter, bool targetsInsertedCode) {
    InsertionPoint* point = mervolant::Pooled<InsertionPoint>::obtain();
    point->instructionIndex = instructionIndex;
    point->codeBefore = codeBefore;
    point->codeAfter = codeAfter;
    point->targetsInsertedCode = targetsInsertedCode;
    return point;
}

void InsertionPoint::release(InsertionPoint* point) {
    if (point->codeBefore != nullptr) {
        gCodeListPool.release(point->codeBefore);
        point->codeBefore = nullptr;
    }
    if (point->codeAfter != nullptr) {
        gCodeListPool.release(point->codeAfter);
        point->codeAfter = nullptr;
    }
    mervolant::Pooled<InsertionPoint>::release(point);
}

void InsertionPoint::setCodeBefore(InsertionPoint* point, InstructionList* list) {
    if (point->codeBefore != nullptr && point->codeBefore != list) {
        gCodeListPool.release(point->codeBefore);
    }
    point->codeBefore = list;
}

InstructionList* concatCodeLists(const InstructionList* a, const InstructionList* b) {
    InstructionList* list = gCodeListPool.get();
    list->reserve((a != nullptr ? a->size() : 0) + (b != nullptr ? b->size() : 0));
    if (a != nullptr) {
        list->insert(list->end(), a->begin(), a->end());
    }
    if (b != nullptr) {
        list->insert(list->end(), b->begin(), b->end());
    }
    return list;
}

InsertionPoint* mergeInsertionPoints(std::int32_t instructionIndex, InsertionPoint* first, InsertionPoint* second) {
    if (first == nullptr) {
        return second;
    }
    if (second == nullptr) {
        return first;
    }
    InsertionPoint* merged = InsertionPoint::create(instructionIndex, concatCodeLists(second->codeBefore, first->codeBefore),
                                    concatCodeLists(first->codeAfter, second->codeAfter), true);
    InsertionPoint::release(first);
    InsertionPoint::release(second);
    return merged;
}

}  // namespace tessaform
