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
 *   descriptor, and once per class and callee the callee's record (created
 *   when new), its set of calling classes and the filter test of its class.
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

    /**
     * The insertions but entry and exits: handler calls, wrapped constructor calls, the callee lookups, the
     * catch-all; with `entryExit` (the plain way) also the entry and the exits, else an AdviceAdapter in front
     * makes those. Calls of the callee class (the adapter's) are passed on as they are.
     */
    static final class Insertions extends MethodVisitor {
        final String owner;
        final int id;
        final boolean constructor;
        final boolean entryExit;
        final boolean expandedFrames;
        final Set<Label> handlers = new HashSet<>();
        final Label start = new Label();
        final Label catchAll = new Label();
        boolean handlerPending;

        final HashMap<String, Integer> classCallees;

        Insertions(MethodVisitor mv, String owner, String name, String desc, boolean entryExit,
                   HashMap<String, Integer> classCallees) {
            super(Opcodes.ASM9, mv);
            this.owner = owner;
            this.classCallees = classCallees;
            this.id = registry.lookup(owner, name, desc);
            this.constructor = name.equals("<init>");
            this.entryExit = entryExit;
            this.expandedFrames = !entryExit;
        }

        void enter(MethodVisitor to) {
            if (!constructor) {
                Inserted.call3(to, "__vyk_enterMethod", id, -1);
                to.visitLabel(start);
            }
        }

        void exit(MethodVisitor to, int opcode) {
            if (opcode >= Opcodes.IRETURN && opcode <= Opcodes.RETURN && !constructor) {
                Inserted.call2(to, "__vyk_exitMethod", id);
            }
        }

        void beforeInstruction() {
            if (handlerPending) {
                handlerPending = false;
                Inserted.call2(mv, "__vyk_exceptionHandlerMethod", id);
            }
        }

        @Override public void visitCode() {
            super.visitCode();
            if (entryExit) enter(mv);
        }

        @Override public void visitTryCatchBlock(Label start, Label end, Label handler, String type) {
            handlers.add(handler);
            super.visitTryCatchBlock(start, end, handler, type);
        }

        @Override public void visitLabel(Label label) {
            super.visitLabel(label);
            if (handlers.contains(label)) handlerPending = true;
        }

        @Override public void visitInsn(int opcode) {
            beforeInstruction();
            if (entryExit) exit(mv, opcode);
            super.visitInsn(opcode);
        }
        @Override public void visitIntInsn(int opcode, int operand) { beforeInstruction(); super.visitIntInsn(opcode, operand); }
        @Override public void visitVarInsn(int opcode, int var) { beforeInstruction(); super.visitVarInsn(opcode, var); }
        @Override public void visitTypeInsn(int opcode, String type) { beforeInstruction(); super.visitTypeInsn(opcode, type); }
        @Override public void visitFieldInsn(int opcode, String owner, String name, String desc) { beforeInstruction(); super.visitFieldInsn(opcode, owner, name, desc); }
        @Override public void visitInvokeDynamicInsn(String name, String desc, Handle bsm, Object... args) { beforeInstruction(); super.visitInvokeDynamicInsn(name, desc, bsm, args); }
        @Override public void visitJumpInsn(int opcode, Label label) { beforeInstruction(); super.visitJumpInsn(opcode, label); }
        @Override public void visitLdcInsn(Object value) { beforeInstruction(); super.visitLdcInsn(value); }
        @Override public void visitIincInsn(int var, int increment) { beforeInstruction(); super.visitIincInsn(var, increment); }
        @Override public void visitTableSwitchInsn(int min, int max, Label dflt, Label... labels) { beforeInstruction(); super.visitTableSwitchInsn(min, max, dflt, labels); }
        @Override public void visitLookupSwitchInsn(Label dflt, int[] keys, Label[] labels) { beforeInstruction(); super.visitLookupSwitchInsn(dflt, keys, labels); }
        @Override public void visitMultiANewArrayInsn(String desc, int dims) { beforeInstruction(); super.visitMultiANewArrayInsn(desc, dims); }

        @Override public void visitMethodInsn(int opcode, String calleeOwner, String name, String desc, boolean itf) {
            beforeInstruction();
            if (calleeOwner.equals(CALLEE)) {
                super.visitMethodInsn(opcode, calleeOwner, name, desc, itf);
                return;
            }
            // The callee's record and the calling class, once per class and callee (as the agent keeps them).
            String key = calleeOwner + '.' + name + desc;
            Integer known = classCallees.get(key);
            int callee = known != null ? known : registry.call(owner, calleeOwner, name, desc);
            if (known == null) classCallees.put(key, callee);
            boolean constructorCall = name.equals("<init>") && !calleeOwner.equals("java/lang/Object");
            boolean wrapped = Registry.filtered(calleeOwner, name) || constructorCall;
            if (wrapped) Inserted.call3(mv, "__vyk_enterConstructor", callee, 0);
            super.visitMethodInsn(opcode, calleeOwner, name, desc, itf);
            if (wrapped) Inserted.call2(mv, "__vyk_exitMethod", callee);
        }

        @Override public void visitMaxs(int stack, int locals) {
            if (!constructor) {
                mv.visitLabel(catchAll);
                Object[] types = {"java/lang/Throwable"};
                mv.visitFrame(expandedFrames ? Opcodes.F_NEW : Opcodes.F_FULL, 0, new Object[0], 1, types);
                Inserted.call2(mv, "__vyk_exitMethod", id);
                mv.visitInsn(Opcodes.ATHROW);
                mv.visitTryCatchBlock(start, catchAll, catchAll, "java/lang/Throwable");
            }
            super.visitMaxs(stack + 3, locals);
        }
    }

    /** ASM's advice adapter in front of the insertions: the entry at the method start, the exits at the returns. */
    static final class Advice extends AdviceAdapter {
        final Insertions to;

        Advice(Insertions to, int access, String name, String desc) {
            super(Opcodes.ASM9, to, access, name, desc);
            this.to = to;
        }

        @Override protected void onMethodEnter() { to.enter(mv); }
        @Override protected void onMethodExit(int opcode) { to.exit(mv, opcode); }
    }

    static byte[] instrument(byte[] b, boolean advice) {
        ClassReader reader = new ClassReader(b);
        ClassWriter w = new ClassWriter(reader, 0);
        reader.accept(new ClassVisitor(Opcodes.ASM9, w) {
            String owner;
            boolean object;
            final HashMap<String, Integer> callees = new HashMap<>();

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
                Insertions insertions = new Insertions(mv, owner, name, d, !advice, callees);
                return advice ? new Advice(insertions, a, name, d) : insertions;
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
