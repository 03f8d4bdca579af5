import com.mervolant.agent.AnnotationCallee;
import com.mervolant.agent.InterceptionCallee;
import com.mervolant.agent.InterceptionHandler;
import java.lang.annotation.ElementType;
import java.lang.annotation.Retention;
import java.lang.annotation.RetentionPolicy;
import java.lang.annotation.Target;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/**
 * Registers an interception of its own, a direct interception and two
 * interception annotations with the agent's Java half, then loads and runs
 * InterceptTargets; the calls that the handler and the direct callee receive
 * are printed after the program's own lines, behind "events".
 */
public class InterceptApp {
    static final List<String> events = new ArrayList<>();

    @Retention(RetentionPolicy.RUNTIME)
    @Target(ElementType.METHOD)
    public @interface Traced {}

    @Retention(RetentionPolicy.RUNTIME)
    @Target(ElementType.TYPE)
    public @interface Service {}

    static synchronized void event(String text) {
        events.add(text);
    }

    static final class Recorder implements InterceptionHandler {
        @Override
        public void enter(int id, Class<?> c, String className, String methodName, String descriptor, Object self,
                Object[] arguments) {
            event("enter " + id + " " + className + "." + methodName + descriptor + " "
                    + (self == null ? "static" : self.getClass().getName()) + " "
                    + (arguments == null ? "null" : Arrays.toString(arguments)) + " " + c.getName());
        }

        @Override
        public void exit(Object returnValue, int id, Class<?> c, String className, String methodName,
                String descriptor) {
            event("exit " + id + " " + methodName + " " + returnValue);
        }

        @Override
        public void exception(Throwable t, int id, Class<?> c, String className, String methodName,
                String descriptor) {
            event("exception " + id + " " + methodName + " " + t.getMessage());
        }
    }

    /** The direct callee of InterceptTargets.scale: the long parameter on entry, the result and it on exit. */
    public static final class Direct {
        public static void __vyk_i_enter_scale(Class<?> c, Object self, long v) {
            event("direct enter scale " + v + " " + self);
        }

        public static void __vyk_i_exit_scale(long result, Class<?> c, long v) {
            event("direct exit scale " + result + " " + v);
        }

        public static void __vyk_i_exception_scale(Throwable t, Class<?> c, long v) {
            event("direct exception scale " + v);
        }
    }

    static InterceptionCallee.Descriptor interception(String method, String signature, int id) {
        InterceptionCallee.Descriptor d = new InterceptionCallee.Descriptor();
        d.targetClass = "InterceptTargets";
        d.methodName = method;
        d.signature = signature;
        d.id = id;
        return d;
    }

    static AnnotationCallee.Annotation annotation(String name, boolean method, boolean pass, boolean inherited,
            int id) {
        AnnotationCallee.Annotation a = new AnnotationCallee.Annotation();
        a.name = name;
        a.method = method;
        a.passArguments = pass;
        a.inherited = inherited;
        a.id = id;
        return a;
    }

    public static void main(String[] args) throws Exception {
        InterceptionCallee.Descriptor compute = interception("compute", "(ILjava/lang/String;)Ljava/lang/String;", 5);
        compute.flags = 0x2;  // the outer pass: around the CPU instrumentation's calls
        InterceptionCallee.Descriptor scale = interception("scale", "(J)J", 6);
        scale.enterPositions = new int[] {0};
        scale.exitPositions = new int[] {0};
        scale.calleeClass = "InterceptApp$Direct";
        scale.calleeMethod = "scale";
        Recorder recorder = new Recorder();
        InterceptionCallee.registerInterceptions(new InterceptionCallee.Descriptor[] {compute, scale}, recorder);
        AnnotationCallee.registerAnnotations(new AnnotationCallee.Annotation[] {
            annotation("LInterceptApp$Traced;", true, true, false, 7),
            annotation("LInterceptApp$Service;", false, false, true, 8),
        }, recorder);
        Class.forName("InterceptTargets").getMethod("run").invoke(null);
        List<String> seen;
        synchronized (InterceptApp.class) {
            seen = new ArrayList<>(events);
        }
        System.out.println("events");
        for (String e : seen) {
            System.out.println(e);
        }
    }
}
