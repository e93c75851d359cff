package Korvane;

import java.io.File;

/**
 * dispatchSCMEvent records "begin=<code>", then, for the codes listed in
 * kv.gatedCodes (comma-separated, default "1"), waits until the file named
 * by kv.gate exists; then records "end=<code>". Stop releases a blocked main
 * when its call ends, unless kv.stopReleases=false.
 */
public final class TestEventManager {
    private static final TestEventManager INSTANCE = new TestEventManager();
    private static final long POLL_MS = 10;

    private TestEventManager() {
    }

    public static TestEventManager getInstance() {
        KVFixture.record("getInstance");
        return INSTANCE;
    }

    private static boolean gated(int code) {
        for (String item : System.getProperty("kv.gatedCodes", "1").split(",")) {
            if (item.trim().equals(Integer.toString(code))) {
                return true;
            }
        }
        return false;
    }

    public void dispatchSCMEvent(int code) throws InterruptedException {
        KVFixture.record("begin=" + code);
        if (gated(code)) {
            File gate = new File(System.getProperty("kv.gate"));
            while (!gate.exists()) {
                Thread.sleep(POLL_MS);
            }
        }
        KVFixture.record("end=" + code);
        if (code == 1 && !"false".equals(System.getProperty("kv.stopReleases"))) {
            KVFixture.release();
        }
    }
}
