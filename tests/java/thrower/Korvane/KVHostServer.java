package Korvane;

/** A main that ends with an exception, which the host has to report and clear. */
public final class KVHostServer {
    private KVHostServer() {
    }

    public static void main(String[] args) {
        KVFixture.record("main-called");
        throw new IllegalStateException("thrown out of main");
    }
}
