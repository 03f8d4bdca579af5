package shapes;

import java.util.ArrayList;
import java.util.Comparator;
import java.util.List;

public class Main {
    static String kind(Shape s) {
        if (s instanceof Circle c && c.r() > 1) return "big circle";
        if (s instanceof Rect r) return r.w() == r.h() ? "square" : "rect";
        return "small";
    }

    public static void main(String[] args) {
        List<Shape> shapes = new ArrayList<>(List.of(new Circle(2), new Rect(2, 3), new Rect(4, 4), new Circle(0.5)));
        shapes.sort(Comparator.comparingDouble(Shape::area));
        for (Shape s : shapes) System.out.println(s.describe() + " " + kind(s));
        try {
            new Circle(-1);
        } catch (IllegalArgumentException e) {
            System.out.println(e.getMessage());
        }
    }
}
