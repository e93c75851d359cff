package Korvane;

/** getInstance returns null. */
public final class TestEventManager {
    private TestEventManager() {
    }

    public static TestEventManager getInstance() {
        KVFixture.record("getInstance");
        return null;
    }

    public void dispatchSCMEvent(int code) {
        KVFixture.record(KVFixture.eventLine(code));
    }
}
