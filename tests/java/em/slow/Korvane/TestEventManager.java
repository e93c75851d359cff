package Korvane;

/**
 * dispatchSCMEvent takes kv.dispatchMs milliseconds (default 500) and is not
 * synchronized, so that overlapping calls show as interleaved begin/end lines.
 * Stop releases a blocked main when its call ends.
 */
public final class TestEventManager {
    private static final TestEventManager INSTANCE = new TestEventManager();

    private TestEventManager() {
    }

    public static TestEventManager getInstance() {
        KVFixture.record("getInstance");
        return INSTANCE;
    }

    public void dispatchSCMEvent(int code) throws InterruptedException {
        KVFixture.record("begin=" + code);
        Thread.sleep(KVFixture.longProperty("kv.dispatchMs", 500));
        KVFixture.record("end=" + code);
        if (code == 1) {
            KVFixture.release();
        }
    }
}
