package shapes;

public record Circle(double r) implements Shape {
    public Circle {
        if (r < 0) throw new IllegalArgumentException("negative radius " + r);
    }

    @Override
    public double area() { return Math.PI * r * r; }
}
