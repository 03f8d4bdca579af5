import java.nio.file.*;
import java.util.*;
import java.util.stream.*;
import org.objectweb.asm.*;
import org.objectweb.asm.commons.AdviceAdapter;

/**
 * The comparison side of the byte-code benchmark: the same corpus, held in
 * memory, through ASM. "decode_encode": ClassReader into a ClassWriter;
 * "entry_exit": entry and exit code through an AdviceAdapter, frames expanded
 * and recomputed. Prints one line per pass kind:
 * "asm <kind> <methods per s> methods/s (<n> classes refused)".
 *
 * Usage: java -cp asm.jar:asm-tree.jar:asm-commons.jar AsmBytecodeBench.java <corpus dir> <seconds per kind>
 */
public class AsmBytecodeBench {
    static volatile long sink;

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
        double seconds = Double.parseDouble(args[1]);
        long methods = 0;
        for (byte[] b : classes) methods += countMethods(b);
        run("decode_encode", classes, methods, seconds, AsmBytecodeBench::copy);
        run("entry_exit", classes, methods, seconds, AsmBytecodeBench::entryExit);
    }

    static long countMethods(byte[] b) {
        long[] n = {0};
        new ClassReader(b).accept(new ClassVisitor(Opcodes.ASM9) {
            public MethodVisitor visitMethod(int a, String name, String d, String s, String[] e) {
                if ((a & (Opcodes.ACC_ABSTRACT | Opcodes.ACC_NATIVE)) == 0) n[0]++;
                return null;
            }
        }, ClassReader.SKIP_CODE);
        return n[0];
    }

    // Every method decoded and encoded again (no copying of unchanged methods).
    static long copy(byte[] b) {
        ClassWriter w = new ClassWriter(0);
        new ClassReader(b).accept(new ClassVisitor(Opcodes.ASM9, w) {}, 0);
        return w.toByteArray().length;
    }

    static long entryExit(byte[] b) {
        ClassWriter w = new ClassWriter(ClassWriter.COMPUTE_FRAMES) {
            // No class loading: the benchmark measures the frame computation, not the class path.
            protected String getCommonSuperClass(String a, String c) { return "java/lang/Object"; }
        };
        new ClassReader(b).accept(new ClassVisitor(Opcodes.ASM9, w) {
            public MethodVisitor visitMethod(int a, String name, String d, String s, String[] e) {
                MethodVisitor mv = super.visitMethod(a, name, d, s, e);
                return new AdviceAdapter(Opcodes.ASM9, mv, a, name, d) {
                    protected void onMethodEnter() { visitInsn(Opcodes.ICONST_0); visitInsn(Opcodes.POP); }
                    protected void onMethodExit(int op) { visitInsn(Opcodes.ACONST_NULL); visitInsn(Opcodes.POP); }
                };
            }
        }, ClassReader.EXPAND_FRAMES);
        return w.toByteArray().length;
    }

    interface Pass { long run(byte[] b); }

    static void run(String kind, List<byte[]> classes, long methods, double seconds, Pass pass) {
        long failures = 0;
        for (byte[] b : classes) {
            try { sink += pass.run(b); } catch (RuntimeException e) { failures++; }
        }
        long start = System.nanoTime();
        long rounds = 0;
        while (System.nanoTime() - start < seconds * 1e9) {
            for (byte[] b : classes) {
                try { sink += pass.run(b); } catch (RuntimeException e) { }
            }
            rounds++;
        }
        double elapsed = (System.nanoTime() - start) / 1e9;
        System.out.printf("asm %s %.0f methods/s (%d classes refused)%n", kind, methods * rounds / elapsed, failures);
    }
}
