import java.nio.file.*;
import java.util.*;
import java.util.stream.*;
import org.objectweb.asm.*;
import org.objectweb.asm.commons.AdviceAdapter;

/**
 * The comparison side of the transformer benchmark: every class of the corpus,
 * held in memory, read by ASM, every method given an entry call
 * (sipush, sipush, sipush, invokestatic), an exit call before each return
 * (sipush, sipush, invokestatic) and a catch-all handler that calls the exit
 * and rethrows, frames expanded and recomputed, and written. One round:
 * warm up for <warm-up seconds>, then measure for <seconds>; prints
 * "asm <classes per s> classes/s".
 *
 * Usage: java -cp asm.jar:asm-tree.jar:asm-commons.jar AsmTransformerBench.java <corpus dir> <warm-up s> <s>
 */
public class AsmTransformerBench {
    static volatile long sink;
    static final String CALLEE = "com/mervolant/agent/InstrumentationCallee";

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
        double warmUp = Double.parseDouble(args[1]);
        double seconds = Double.parseDouble(args[2]);
        pass(classes, warmUp);
        System.out.printf("asm %.1f classes/s%n", pass(classes, seconds));
    }

    static double pass(List<byte[]> classes, double seconds) {
        long start = System.nanoTime();
        long done = 0;
        while (System.nanoTime() - start < seconds * 1e9) {
            for (byte[] b : classes) {
                try { sink += instrument(b); } catch (RuntimeException e) { }
                done++;
            }
        }
        return done / ((System.nanoTime() - start) / 1e9);
    }

    static long instrument(byte[] b) {
        ClassWriter w = new ClassWriter(ClassWriter.COMPUTE_FRAMES) {
            // No class loading: the benchmark measures the frame computation, not the class path.
            protected String getCommonSuperClass(String a, String c) { return "java/lang/Object"; }
        };
        int[] id = {2};
        new ClassReader(b).accept(new ClassVisitor(Opcodes.ASM9, w) {
            public MethodVisitor visitMethod(int a, String name, String d, String s, String[] e) {
                MethodVisitor mv = super.visitMethod(a, name, d, s, e);
                if ((a & (Opcodes.ACC_ABSTRACT | Opcodes.ACC_NATIVE)) != 0 || name.equals("<init>")) return mv;
                int methodId = id[0]++;
                return new AdviceAdapter(Opcodes.ASM9, mv, a, name, d) {
                    final Label start = new Label();
                    final Label handler = new Label();

                    void exitCall() {
                        visitIntInsn(Opcodes.SIPUSH, methodId & 0xFFFF);
                        visitIntInsn(Opcodes.SIPUSH, 0);
                        visitMethodInsn(Opcodes.INVOKESTATIC, CALLEE, "__vyk_exitMethod", "(SS)V", false);
                    }

                    protected void onMethodEnter() {
                        visitIntInsn(Opcodes.SIPUSH, methodId & 0xFFFF);
                        visitIntInsn(Opcodes.SIPUSH, 0);
                        visitIntInsn(Opcodes.SIPUSH, -1);
                        visitMethodInsn(Opcodes.INVOKESTATIC, CALLEE, "__vyk_enterMethod", "(SSS)V", false);
                        visitLabel(start);
                    }

                    protected void onMethodExit(int op) {
                        if (op != Opcodes.ATHROW) exitCall();
                    }

                    public void visitMaxs(int stack, int locals) {
                        visitLabel(handler);
                        exitCall();
                        visitInsn(Opcodes.ATHROW);
                        visitTryCatchBlock(start, handler, handler, "java/lang/Throwable");
                        super.visitMaxs(stack, locals);
                    }
                };
            }
        }, ClassReader.EXPAND_FRAMES);
        return w.toByteArray().length;
    }
}
