import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.stream.Stream;

import org.objectweb.asm.AnnotationVisitor;
import org.objectweb.asm.ClassReader;
import org.objectweb.asm.ClassVisitor;
import org.objectweb.asm.ClassWriter;
import org.objectweb.asm.MethodVisitor;
import org.objectweb.asm.Opcodes;

/**
 * The ASM side of the comparison that bench/compare_asm.py drives: the same
 * corpus as bench_ClassFileCompare, held in memory, one pass kind over it on
 * request. Prints "corpus <classes> <bytes> <dir>" first; then reads lines
 * "<kind> <seconds>" and answers each with
 * "result <kind> <passes> <elapsed seconds> <classes refused> 0".
 *
 * Kinds:
 *   quick              ClassReader SKIP_CODE: method names, descriptors and annotation types visited
 *   roundtrip          new ClassWriter(reader, 0): pool and unchanged methods copied as bytes
 *   decode_encode      new ClassWriter(0): every method decoded and encoded again
 *   entry_exit         new ClassWriter(reader, 0), code at entry and before every return, frames passed
 *                      through as read, max stack raised by one
 *   entry_exit_maxs    the same with EXPAND_FRAMES and COMPUTE_MAXS
 *   entry_exit_frames  the same with COMPUTE_FRAMES (SKIP_FRAMES on reading; common super class taken
 *                      as java/lang/Object, so that no class is loaded)
 *
 * Usage: java -cp asm.jar AsmClassFileCompare.java <corpus dir>
 */
public class AsmClassFileCompare {
    static long sink;

    public static void main(String[] args) throws Exception {
        List<byte[]> classes = new ArrayList<>();
        long bytes = 0;
        try (Stream<Path> files = Files.walk(Paths.get(args[0]))) {
            for (Path p : (Iterable<Path>) files.sorted()::iterator) {
                String name = p.getFileName().toString();
                if (name.endsWith(".class") && !name.equals("module-info.class") && Files.isRegularFile(p)
                        && !Files.isSymbolicLink(p)) {
                    byte[] b = Files.readAllBytes(p);
                    bytes += b.length;
                    classes.add(b);
                }
            }
        }
        System.out.println("corpus " + classes.size() + " " + bytes + " " + args[0]);
        System.out.flush();
        BufferedReader in = new BufferedReader(new InputStreamReader(System.in));
        for (String line; (line = in.readLine()) != null; ) {
            String[] words = line.trim().split("\\s+");
            if (words.length != 2) {
                break;
            }
            Pass pass = pass(words[0]);
            if (pass == null) {
                System.out.println("unknown " + words[0]);
                System.out.flush();
                continue;
            }
            double seconds = Double.parseDouble(words[1]);
            long start = System.nanoTime();
            long passes = 0;
            long refused = 0;
            double elapsed;
            do {
                long failures = 0;
                for (byte[] b : classes) {
                    try {
                        sink += pass.run(b);
                    } catch (RuntimeException e) {
                        failures++;
                    }
                }
                if (passes == 0) {
                    refused = failures;
                }
                passes++;
                elapsed = (System.nanoTime() - start) / 1e9;
            } while (elapsed < seconds);
            System.out.printf("result %s %d %.6f %d 0%n", words[0], passes, elapsed, refused);
            System.out.flush();
        }
        System.exit(sink == 42 ? 1 : 0);
    }

    interface Pass {
        long run(byte[] b);
    }

    static Pass pass(String kind) {
        switch (kind) {
            case "quick": return AsmClassFileCompare::quick;
            case "roundtrip": return AsmClassFileCompare::roundTrip;
            case "decode_encode": return AsmClassFileCompare::decodeEncode;
            case "entry_exit": return b -> entryExit(b, 0, 0);
            case "entry_exit_maxs": return b -> entryExit(b, ClassWriter.COMPUTE_MAXS, ClassReader.EXPAND_FRAMES);
            case "entry_exit_frames": return b -> entryExit(b, ClassWriter.COMPUTE_FRAMES, ClassReader.SKIP_FRAMES);
            default: return null;
        }
    }

    // What the load hook's quick pass keeps: per method access, name,
    // descriptor and the types of its visible annotations, and the class's.
    static long quick(byte[] b) {
        long[] n = {0};
        MethodVisitor methodAnnotations = new MethodVisitor(Opcodes.ASM9) {
            public AnnotationVisitor visitAnnotation(String descriptor, boolean visible) {
                if (visible) n[0] += descriptor.length();
                return null;
            }
        };
        new ClassReader(b).accept(new ClassVisitor(Opcodes.ASM9) {
            public AnnotationVisitor visitAnnotation(String descriptor, boolean visible) {
                if (visible) n[0] += descriptor.length();
                return null;
            }

            public MethodVisitor visitMethod(int a, String name, String d, String s, String[] e) {
                n[0] += a + name.length() + d.length();
                return methodAnnotations;
            }
        }, ClassReader.SKIP_CODE);
        return n[0];
    }

    static long roundTrip(byte[] b) {
        ClassReader reader = new ClassReader(b);
        ClassWriter writer = new ClassWriter(reader, 0);
        reader.accept(writer, 0);
        return writer.toByteArray().length;
    }

    static long decodeEncode(byte[] b) {
        ClassWriter writer = new ClassWriter(0);
        new ClassReader(b).accept(writer, 0);
        return writer.toByteArray().length;
    }

    static long entryExit(byte[] b, int writerFlags, int readerFlags) {
        ClassReader reader = new ClassReader(b);
        ClassWriter writer = new ClassWriter(reader, writerFlags) {
            protected String getCommonSuperClass(String type1, String type2) {
                return "java/lang/Object";
            }
        };
        reader.accept(new EntryExit(writer), readerFlags);
        return writer.toByteArray().length;
    }

    // Stack-neutral code at method entry and in front of every return, as on
    // our side; like ours it leaves java/lang/Object's constructor and
    // finalize()V alone.
    static final class EntryExit extends ClassVisitor {
        boolean isObject;

        EntryExit(ClassVisitor next) {
            super(Opcodes.ASM9, next);
        }

        public void visit(int version, int access, String name, String signature, String superName,
                          String[] interfaces) {
            isObject = superName == null;
            super.visit(version, access, name, signature, superName, interfaces);
        }

        public MethodVisitor visitMethod(int access, String name, String descriptor, String signature,
                                         String[] exceptions) {
            MethodVisitor mv = super.visitMethod(access, name, descriptor, signature, exceptions);
            if ((isObject && name.equals("<init>")) || (name.equals("finalize") && descriptor.equals("()V"))) {
                return mv;
            }
            return new MethodVisitor(Opcodes.ASM9, mv) {
                public void visitCode() {
                    super.visitCode();
                    super.visitInsn(Opcodes.ICONST_0);
                    super.visitInsn(Opcodes.POP);
                }

                public void visitInsn(int opcode) {
                    if (opcode >= Opcodes.IRETURN && opcode <= Opcodes.RETURN) {
                        super.visitInsn(Opcodes.ACONST_NULL);
                        super.visitInsn(Opcodes.POP);
                    }
                    super.visitInsn(opcode);
                }

                public void visitMaxs(int maxStack, int maxLocals) {
                    super.visitMaxs(maxStack + 1, maxLocals);
                }
            };
        }
    }
}
