package Korvane;

/**
 * Records every event; on Stop it records "exit-in-stop" and calls
 * System.exit(kv.exitInStop) from inside dispatchSCMEvent.
 */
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
            KVFixture.record("exit-in-stop");
            System.exit((int) KVFixture.longProperty("kv.exitInStop", 5));
        }
    }
}
