package korvane.host;

/**
 * A class of the Java API's name that does not fit the host: its one native
 * method has another signature than the host binds.
 */
public final class ServiceHost {
    private ServiceHost() {
    }

    public static boolean ready() {
        try {
            return nativeReady(0);
        } catch (UnsatisfiedLinkError notBound) {
            return false;
        }
    }

    private static native boolean nativeReady(int unused);
}
