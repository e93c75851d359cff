package Korvane;

/**
 * Near misses of the entry point: main(String[]) exists but is not static,
 * and the static main takes a String instead of a String[].
 */
public final class KVHostServer {
    public void main(String[] args) {
        KVFixture.record("instance-main-called");
    }

    public static void main(String arg) {
        KVFixture.record("string-main-called");
    }
}
