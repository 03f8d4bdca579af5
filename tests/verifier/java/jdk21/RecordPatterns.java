// A pattern switch over records with double components: javac 21 and later
// compile its type tests with dynamic constants (CONSTANT_Dynamic).
public class RecordPatterns {
    sealed interface Shape permits Circle, Rect, Dot {}
    record Circle(double radius) implements Shape {}
    record Rect(double width, double height) implements Shape {}
    record Dot(int x, int y) implements Shape {}

    static String describe(Object o) {
        return switch (o) {
            case Circle(double r) when r > 10 -> "big circle " + r;
            case Circle(double r) -> "circle " + r;
            case Rect(double w, double h) -> "rect " + (w * h);
            case Dot(int x, int y) -> "dot " + (x + y);
            case String s -> "text " + s.length();
            default -> "other";
        };
    }

    static String run() {
        StringBuilder out = new StringBuilder();
        Object[] items = {new Circle(1.5), new Circle(12), new Rect(2, 3.5), new Dot(3, 4), "abc", 7};
        for (Object o : items) out.append(describe(o)).append("; ");
        return out.toString();
    }

    public static void main(String[] args) {
        System.out.println(run());
    }
}
