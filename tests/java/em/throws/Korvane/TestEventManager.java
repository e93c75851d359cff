package Korvane;

/** getInstance throws. */
public final class TestEventManager {
    private TestEventManager() {
    }

    public static TestEventManager getInstance() {
        KVFixture.record("getInstance");
        throw new IllegalStateException("thrown by getInstance");
    }

    public void dispatchSCMEvent(int code) {
        KVFixture.record(KVFixture.eventLine(code));
    }
}
