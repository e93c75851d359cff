package Korvane;

/** dispatchSCMEvent records the event, releases a blocked main on Stop, then throws. */
public final class TestEventManager {
    private static final TestEventManager INSTANCE = new TestEventManager();

    private TestEventManager() {
    }

    public static TestEventManager getInstance() {
        KVFixture.record("getInstance");
        return INSTANCE;
    }

    public void dispatchSCMEvent(int code) {
        KVFixture.record(KVFixture.eventLine(code));
        if (code == 1) {
            KVFixture.release();
        }
        throw new RuntimeException("thrown by dispatchSCMEvent(" + code + ")");
    }
}
