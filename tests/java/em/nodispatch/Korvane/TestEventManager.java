package Korvane;

/**
 * No instance method dispatchSCMEvent(int), only near misses: a static one
 * taking an int and an instance one taking a long. Neither may be called.
 */
public final class TestEventManager {
    private static final TestEventManager INSTANCE = new TestEventManager();

    private TestEventManager() {
    }

    public static TestEventManager getInstance() {
        KVFixture.record("getInstance");
        return INSTANCE;
    }

    public static void dispatchSCMEvent(int code) {
        KVFixture.record("static-dispatch=" + code);
    }

    public void dispatchSCMEvent(long code) {
        KVFixture.record("long-dispatch=" + code);
    }
}
