package Korvane;

/**
 * The well-formed event manager: a singleton that records every event; Stop
 * releases a blocked main, unless kv.stopReleases=false.
 */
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
        if (code == 1 && !"false".equals(System.getProperty("kv.stopReleases"))) {
            KVFixture.release();
        }
    }
}
