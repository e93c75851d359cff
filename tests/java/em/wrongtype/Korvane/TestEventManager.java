package Korvane;

/** getInstance is declared to return Object, so "()LKorvane/TestEventManager;" does not match it. */
public final class TestEventManager {
    private static final TestEventManager INSTANCE = new TestEventManager();

    private TestEventManager() {
    }

    public static Object getInstance() {
        KVFixture.record("getInstance");
        return INSTANCE;
    }

    public void dispatchSCMEvent(int code) {
        KVFixture.record(KVFixture.eventLine(code));
    }
}
