package shapes;

public record Rect(double w, double h) implements Shape {
    @Override
    public double area() { return w * h; }
}
