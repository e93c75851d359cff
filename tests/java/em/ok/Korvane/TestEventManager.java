package Korvane;

/** The well-formed event manager: a singleton that records every event; Stop releases a blocked main. */
public final class TestEventManager {
    private static final TestEventManager INSTANCE = new TestEventManager();

    private TestEventManager() {
    }

    public static TestEventManager getInstance() {
        KVFixture.record("getInstance");
        return INSTANCE;
    }

    public synchronized void dispatchSCMEvent(int code) {
        KVFixture.record(KVFixture.eventLine(code));
        if (code == 1) {
            KVFixture.release();
        }
    }
}
