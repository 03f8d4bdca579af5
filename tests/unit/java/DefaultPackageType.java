/** A class of the default package. */
public class DefaultPackageType {
    int field;
}
