package Korvane;

/**
 * A main that returns at once but leaves a non-daemon thread behind for
 * kv.lingerMs milliseconds: the VM lives on until that thread has ended.
 * With kv.lingerUntilRelease=true the thread instead waits until an event
 * manager releases it (Stop does), for at most kv.lingerMs milliseconds.
 */
public final class KVHostServer {
    private KVHostServer() {
    }

    public static void main(String[] args) {
        long lingerMs = KVFixture.longProperty("kv.lingerMs", 1500);
        Thread lingering = new Thread(() -> {
            try {
                if ("true".equals(System.getProperty("kv.lingerUntilRelease"))) {
                    KVFixture.awaitRelease(lingerMs);
                } else {
                    Thread.sleep(lingerMs);
                }
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
            KVFixture.record("thread-ended");
        }, "kv-lingerer");
        lingering.setDaemon(false);
        lingering.start();
        KVFixture.record("main-returned");
    }
}
