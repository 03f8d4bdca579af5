import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.nio.file.*;
import java.util.*;
import java.util.stream.*;
import org.objectweb.asm.*;
import org.objectweb.asm.commons.AdviceAdapter;

/**
 * The comparison side of the transformer benchmark: every class of the corpus,
 * held in memory, read by ASM and given the CPU instrumentation that the
 * agent's transformer inserts, then written:
 * - every method but constructors: an entry call (sipush id low, sipush id
 *   high, sipush -1, invokestatic), an exit call (sipush, sipush,
 *   invokestatic) before every return, and a catch-all handler at the end
 *   that calls the exit and rethrows, with its frame (no locals, the
 *   Throwable) and max_stack raised by 3;
 * - every method: a handler call (sipush, sipush, invokestatic) at the start
 *   of every exception handler, and calls of constructors (but Object's)
 *   wrapped by an enter-constructor call before and an exit call after;
 * - the lookups the agent makes: the method's record by class, name and
 *   descriptor, and for every call the callee's record (created when new),
 *   its set of calling classes and the filter test of its class.
 * Abstract and native methods, access$ methods, Object's constructor and an
 * empty finalize() are left alone, as the agent does.
 *
 * Two ways of driving ASM: "advice" an AdviceAdapter (which needs expanded
 * frames: ClassReader.EXPAND_FRAMES, the writer compresses them again);
 * "plain" the same insertions by a plain MethodVisitor with the frames passed
 * through as read. Both write with new ClassWriter(reader, 0): the constant
 * pool copied, maxs and frames not recomputed (ASM's least work).
 *
 * Long-lived: reads lines "<advice|plain> <seconds>" on standard input, runs
 * the corpus repeatedly for that time and answers "rate <classes per s>
 * <output bytes of one pass>". The first line it prints is "ready <classes>".
 *
 * Usage: java -cp asm.jar:asm-tree.jar:asm-commons.jar AsmTransformerBench.java <corpus dir>
 */
public class AsmTransformerBench {
    static final String CALLEE = "com/mervolant/agent/InstrumentationCallee";

    /** The method records: id by class, name and descriptor, and the calling classes of each. */
    static final class Registry {
        final HashMap<String, Integer> ids = new HashMap<>();
        final ArrayList<HashSet<String>> callers = new ArrayList<>();

        int lookup(String owner, String name, String desc) {
            String key = owner + '.' + name + desc;
            Integer id = ids.get(key);
            if (id == null) {
                id = ids.size() + 2;
                ids.put(key, id);
                callers.add(new HashSet<>());
            }
            return id;
        }

        // A call from `caller`: the callee's record and its calling classes.
        int call(String caller, String owner, String name, String desc) {
            int id = lookup(owner, name, desc);
            callers.get(id - 2).add(caller);
            return id;
        }

        // Whether calls of the method are recorded at the call site: the agent's tests of the callee (its
        // own callbacks, functional interfaces, the class filters); without filters, as on the agent's side
        // of the benchmark, no class is excluded.
        static boolean filtered(String owner, String name) {
            if (name.startsWith("__vyk_") || name.startsWith("access$")) return false;
            if (owner.equals("java/lang/Runnable") || owner.equals("java/util/concurrent/Callable")
                || owner.startsWith("kotlin/jvm/functions/")) return false;
            if (owner.startsWith("java/util/function/") && !name.startsWith("lambda$")) return false;
            return owner.equals("java/lang/reflect/InvocationHandler") && name.isEmpty();
        }
    }

    static final Registry registry = new Registry();

    /** The code both visitors insert, written into `mv`. */
    static final class Inserted {
        static void call2(MethodVisitor mv, String name, int id) {
            mv.visitIntInsn(Opcodes.SIPUSH, (short) (id & 0xFFFF));
            mv.visitIntInsn(Opcodes.SIPUSH, (short) (id >>> 16));
            mv.visitMethodInsn(Opcodes.INVOKESTATIC, CALLEE, name, "(SS)V", false);
        }

        static void call3(MethodVisitor mv, String name, int id, int third) {
            mv.visitIntInsn(Opcodes.SIPUSH, (short) (id & 0xFFFF));
            mv.visitIntInsn(Opcodes.SIPUSH, (short) (id >>> 16));
            mv.visitIntInsn(Opcodes.SIPUSH, third);
            mv.visitMethodInsn(Opcodes.INVOKESTATIC, CALLEE, name, "(SSS)V", false);
        }
    }

    /** What one method's visitor keeps: its id, the handler labels, the catch-all. */
    static final class MethodState {
        final String owner;
        final int id;
        final boolean constructor;
        final Set<Label> handlers = new HashSet<>();
        final Label start = new Label();
        final Label catchAll = new Label();
        boolean handlerPending;

        MethodState(String owner, String name, String desc) {
            this.owner = owner;
            this.id = registry.lookup(owner, name, desc);
            this.constructor = name.equals("<init>");
        }

        void beforeInstruction(MethodVisitor mv) {
            if (handlerPending) {
                handlerPending = false;
                Inserted.call2(mv, "__vyk_exceptionHandlerMethod", id);
            }
        }

        // A call: the callee's id when the call is wrapped, else 0.
        int wrappedCallee(int opcode, String calleeOwner, String name, String desc) {
            int callee = registry.call(owner, calleeOwner, name, desc);
            boolean tracked = Registry.filtered(calleeOwner, name);
            boolean constructorCall = name.equals("<init>") && !calleeOwner.equals("java/lang/Object");
            return tracked || constructorCall ? callee : 0;
        }

        void catchAll(MethodVisitor mv, boolean expandedFrames) {
            mv.visitLabel(catchAll);
            Object[] stack = {"java/lang/Throwable"};
            mv.visitFrame(expandedFrames ? Opcodes.F_NEW : Opcodes.F_FULL, 0, new Object[0], 1, stack);
            Inserted.call2(mv, "__vyk_exitMethod", id);
            mv.visitInsn(Opcodes.ATHROW);
            mv.visitTryCatchBlock(start, catchAll, catchAll, "java/lang/Throwable");
        }
    }

    /** ASM's advice adapter: entry at the method start, exits at the returns. */
    static final class Advice extends AdviceAdapter {
        final MethodState m;

        Advice(MethodVisitor mv, int access, String owner, String name, String desc) {
            super(Opcodes.ASM9, mv, access, name, desc);
            m = new MethodState(owner, name, desc);
        }

        @Override protected void onMethodEnter() {
            if (!m.constructor) {
                Inserted.call3(mv, "__vyk_enterMethod", m.id, -1);
                mv.visitLabel(m.start);
            }
        }

        @Override protected void onMethodExit(int opcode) {
            if (opcode != Opcodes.ATHROW && !m.constructor) Inserted.call2(mv, "__vyk_exitMethod", m.id);
        }

        @Override public void visitTryCatchBlock(Label start, Label end, Label handler, String type) {
            m.handlers.add(handler);
            super.visitTryCatchBlock(start, end, handler, type);
        }

        @Override public void visitLabel(Label label) {
            super.visitLabel(label);
            if (m.handlers.contains(label)) m.handlerPending = true;
        }

        @Override public void visitFrame(int type, int nLocal, Object[] local, int nStack, Object[] stack) {
            super.visitFrame(type, nLocal, local, nStack, stack);
        }

        @Override public void visitInsn(int opcode) { m.beforeInstruction(mv); super.visitInsn(opcode); }
        @Override public void visitIntInsn(int opcode, int operand) { m.beforeInstruction(mv); super.visitIntInsn(opcode, operand); }
        @Override public void visitVarInsn(int opcode, int var) { m.beforeInstruction(mv); super.visitVarInsn(opcode, var); }
        @Override public void visitTypeInsn(int opcode, String type) { m.beforeInstruction(mv); super.visitTypeInsn(opcode, type); }
        @Override public void visitFieldInsn(int opcode, String owner, String name, String desc) { m.beforeInstruction(mv); super.visitFieldInsn(opcode, owner, name, desc); }
        @Override public void visitInvokeDynamicInsn(String name, String desc, Handle bsm, Object... args) { m.beforeInstruction(mv); super.visitInvokeDynamicInsn(name, desc, bsm, args); }
        @Override public void visitJumpInsn(int opcode, Label label) { m.beforeInstruction(mv); super.visitJumpInsn(opcode, label); }
        @Override public void visitLdcInsn(Object value) { m.beforeInstruction(mv); super.visitLdcInsn(value); }
        @Override public void visitIincInsn(int var, int increment) { m.beforeInstruction(mv); super.visitIincInsn(var, increment); }
        @Override public void visitTableSwitchInsn(int min, int max, Label dflt, Label... labels) { m.beforeInstruction(mv); super.visitTableSwitchInsn(min, max, dflt, labels); }
        @Override public void visitLookupSwitchInsn(Label dflt, int[] keys, Label[] labels) { m.beforeInstruction(mv); super.visitLookupSwitchInsn(dflt, keys, labels); }
        @Override public void visitMultiANewArrayInsn(String desc, int dims) { m.beforeInstruction(mv); super.visitMultiANewArrayInsn(desc, dims); }

        @Override public void visitMethodInsn(int opcode, String owner, String name, String desc, boolean itf) {
            m.beforeInstruction(mv);
            int callee = m.wrappedCallee(opcode, owner, name, desc);
            if (callee != 0) Inserted.call3(mv, "__vyk_enterConstructor", callee, 0);
            super.visitMethodInsn(opcode, owner, name, desc, itf);
            if (callee != 0) Inserted.call2(mv, "__vyk_exitMethod", callee);
        }

        @Override public void visitMaxs(int stack, int locals) {
            if (!m.constructor) m.catchAll(mv, true);
            super.visitMaxs(stack + 3, locals);
        }
    }

    /** The same insertions by a plain method visitor, frames as read. */
    static final class Plain extends MethodVisitor {
        final MethodState m;

        Plain(MethodVisitor mv, String owner, String name, String desc) {
            super(Opcodes.ASM9, mv);
            m = new MethodState(owner, name, desc);
        }

        @Override public void visitCode() {
            super.visitCode();
            if (!m.constructor) {
                Inserted.call3(mv, "__vyk_enterMethod", m.id, -1);
                mv.visitLabel(m.start);
            }
        }

        @Override public void visitTryCatchBlock(Label start, Label end, Label handler, String type) {
            m.handlers.add(handler);
            super.visitTryCatchBlock(start, end, handler, type);
        }

        @Override public void visitLabel(Label label) {
            super.visitLabel(label);
            if (m.handlers.contains(label)) m.handlerPending = true;
        }

        @Override public void visitInsn(int opcode) {
            m.beforeInstruction(mv);
            if (opcode >= Opcodes.IRETURN && opcode <= Opcodes.RETURN && !m.constructor) {
                Inserted.call2(mv, "__vyk_exitMethod", m.id);
            }
            super.visitInsn(opcode);
        }
        @Override public void visitIntInsn(int opcode, int operand) { m.beforeInstruction(mv); super.visitIntInsn(opcode, operand); }
        @Override public void visitVarInsn(int opcode, int var) { m.beforeInstruction(mv); super.visitVarInsn(opcode, var); }
        @Override public void visitTypeInsn(int opcode, String type) { m.beforeInstruction(mv); super.visitTypeInsn(opcode, type); }
        @Override public void visitFieldInsn(int opcode, String owner, String name, String desc) { m.beforeInstruction(mv); super.visitFieldInsn(opcode, owner, name, desc); }
        @Override public void visitInvokeDynamicInsn(String name, String desc, Handle bsm, Object... args) { m.beforeInstruction(mv); super.visitInvokeDynamicInsn(name, desc, bsm, args); }
        @Override public void visitJumpInsn(int opcode, Label label) { m.beforeInstruction(mv); super.visitJumpInsn(opcode, label); }
        @Override public void visitLdcInsn(Object value) { m.beforeInstruction(mv); super.visitLdcInsn(value); }
        @Override public void visitIincInsn(int var, int increment) { m.beforeInstruction(mv); super.visitIincInsn(var, increment); }
        @Override public void visitTableSwitchInsn(int min, int max, Label dflt, Label... labels) { m.beforeInstruction(mv); super.visitTableSwitchInsn(min, max, dflt, labels); }
        @Override public void visitLookupSwitchInsn(Label dflt, int[] keys, Label[] labels) { m.beforeInstruction(mv); super.visitLookupSwitchInsn(dflt, keys, labels); }
        @Override public void visitMultiANewArrayInsn(String desc, int dims) { m.beforeInstruction(mv); super.visitMultiANewArrayInsn(desc, dims); }

        @Override public void visitMethodInsn(int opcode, String owner, String name, String desc, boolean itf) {
            m.beforeInstruction(mv);
            int callee = m.wrappedCallee(opcode, owner, name, desc);
            if (callee != 0) Inserted.call3(mv, "__vyk_enterConstructor", callee, 0);
            super.visitMethodInsn(opcode, owner, name, desc, itf);
            if (callee != 0) Inserted.call2(mv, "__vyk_exitMethod", callee);
        }

        @Override public void visitMaxs(int stack, int locals) {
            if (!m.constructor) m.catchAll(mv, false);
            super.visitMaxs(stack + 3, locals);
        }
    }

    static byte[] instrument(byte[] b, boolean advice) {
        ClassReader reader = new ClassReader(b);
        ClassWriter w = new ClassWriter(reader, 0);
        reader.accept(new ClassVisitor(Opcodes.ASM9, w) {
            String owner;
            boolean object;

            @Override public void visit(int v, int a, String name, String sig, String sup, String[] itfs) {
                owner = name;
                object = sup == null;
                super.visit(v, a, name, sig, sup, itfs);
            }

            @Override public MethodVisitor visitMethod(int a, String name, String d, String s, String[] e) {
                MethodVisitor mv = super.visitMethod(a, name, d, s, e);
                if ((a & (Opcodes.ACC_ABSTRACT | Opcodes.ACC_NATIVE)) != 0 || name.startsWith("access$")
                    || (object && name.equals("<init>")) || (name.equals("finalize") && d.equals("()V"))) {
                    return mv;
                }
                return advice ? new Advice(mv, a, owner, name, d) : new Plain(mv, owner, name, d);
            }
        }, advice ? ClassReader.EXPAND_FRAMES : 0);
        return w.toByteArray();
    }

    static long sink;

    public static void main(String[] args) throws Exception {
        List<byte[]> classes = new ArrayList<>();
        try (Stream<Path> files = Files.walk(Paths.get(args[0]))) {
            for (Path p : (Iterable<Path>) files.sorted()::iterator) {
                String name = p.getFileName().toString();
                if (name.endsWith(".class") && !name.equals("module-info.class") && Files.isRegularFile(p)) {
                    classes.add(Files.readAllBytes(p));
                }
            }
        }
        System.out.println("ready " + classes.size());
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in));
        for (String line; (line = in.readLine()) != null; ) {
            String[] words = line.trim().split(" ");
            if (words.length != 2) break;
            boolean advice = words[0].equals("advice");
            double seconds = Double.parseDouble(words[1]);
            long start = System.nanoTime();
            long done = 0;
            long bytes = 0;
            boolean first = true;
            while (System.nanoTime() - start < seconds * 1e9) {
                for (byte[] b : classes) {
                    try {
                        int n = instrument(b, advice).length;
                        sink += n;
                        if (first) bytes += n;
                    } catch (RuntimeException e) {
                        // a class ASM cannot take counts as done
                    }
                    done++;
                }
                first = false;
            }
            System.out.printf("rate %.1f %d%n", done / ((System.nanoTime() - start) / 1e9), bytes);
        }
    }
}
