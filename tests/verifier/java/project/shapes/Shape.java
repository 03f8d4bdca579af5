package shapes;

public sealed interface Shape permits Circle, Rect {
    double area();

    default String describe() {
        return getClass().getSimpleName() + String.format("(%.2f)", area());
    }
}
