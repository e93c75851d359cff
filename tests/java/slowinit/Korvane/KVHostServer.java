package Korvane;

/**
 * A main class whose static initializer runs when the host looks up the
 * class: it registers a shutdown hook (KVHook, a class of its own, so that
 * the hook does not wait for this class's initialization), records
 * "static=begin", throws with kv.initThrows=true, else takes kv.initMs
 * milliseconds (default 0) and records "static=end". main records "main"
 * and returns.
 */
public final class KVHostServer {
    static {
        Runtime.getRuntime().addShutdownHook(new Thread(KVHook::run, "kv-hook"));
        KVFixture.record("static=begin");
        initialize();
        KVFixture.record("static=end");
    }

    private KVHostServer() {
    }

    private static void initialize() {
        if (Boolean.getBoolean("kv.initThrows")) {
            throw new IllegalStateException("thrown by the static initializer");
        }
        try {
            Thread.sleep(KVFixture.longProperty("kv.initMs", 0));
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }

    public static void main(String[] args) {
        KVFixture.record("main");
    }
}
