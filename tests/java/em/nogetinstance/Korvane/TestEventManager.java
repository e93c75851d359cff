package Korvane;

/** Has a usable dispatchSCMEvent but no getInstance: the factory goes by another name. */
public final class TestEventManager {
    private static final TestEventManager INSTANCE = new TestEventManager();

    private TestEventManager() {
    }

    public static TestEventManager instance() {
        KVFixture.record("instance");
        return INSTANCE;
    }

    public void dispatchSCMEvent(int code) {
        KVFixture.record(KVFixture.eventLine(code));
    }
}
