import java.lang.annotation.Retention;
import java.lang.annotation.RetentionPolicy;
import java.lang.reflect.InvocationHandler;
import java.lang.reflect.Proxy;
import java.util.ArrayList;
import java.util.List;

// Dynamic proxies and annotations read through reflection: the JDK generates
// the proxy classes at run time, and they are loaded through the agent too.
public class Proxies {
    @Retention(RetentionPolicy.RUNTIME)
    @interface Tag {
        String value();
        int weight() default 3;
        long[] marks() default {1L, 2L};
    }

    interface Shape {
        double area(double scale, int copies);
        String name(long id, String prefix);
        void touch(List<String> log, char c, boolean flag);
    }

    @Tag(value = "tagged", weight = 7)
    static class Marked {
        @Tag("field") int x;
        @Tag("method") void run() {}
    }

    static String run() throws Exception {
        List<String> log = new ArrayList<>();
        InvocationHandler handler = (proxy, method, args) -> {
            log.add(method.getName() + (args == null ? 0 : args.length));
            switch (method.getName()) {
                case "area": return (Double) args[0] * (Integer) args[1];
                case "name": return args[1] + "#" + args[0];
                case "hashCode": return 42;
                case "equals": return proxy == args[0];
                case "toString": return "shape-proxy";
                default: return null;
            }
        };
        Shape s = (Shape) Proxy.newProxyInstance(Proxies.class.getClassLoader(), new Class<?>[] {Shape.class}, handler);
        StringBuilder out = new StringBuilder();
        out.append(s.area(1.5, 4)).append(' ').append(s.name(7L, "p")).append(' ');
        s.touch(log, 'c', true);
        out.append(s.hashCode()).append(' ').append(s.equals(s)).append(' ').append(s).append(' ');
        Tag t = Marked.class.getAnnotation(Tag.class);
        Tag f = Marked.class.getDeclaredField("x").getAnnotation(Tag.class);
        Tag m = Marked.class.getDeclaredMethod("run").getAnnotation(Tag.class);
        out.append(t.value()).append(t.weight()).append(t.marks().length).append(' ');
        out.append(f.value()).append(m.value()).append(' ').append(t.equals(f)).append(' ');
        out.append(t.annotationType().getSimpleName()).append(' ').append(t.hashCode() == t.hashCode());
        out.append(' ').append(log);
        return out.toString();
    }

    public static void main(String[] args) throws Exception {
        System.out.println(run());
    }
}
