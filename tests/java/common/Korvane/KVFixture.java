package Korvane;

import java.io.FileOutputStream;
import java.io.IOException;
import java.io.OutputStreamWriter;
import java.io.UncheckedIOException;
import java.io.Writer;
import java.nio.charset.StandardCharsets;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;

/**
 * What every fixture shares: the record file and the latch through which an
 * event manager releases a blocked main.
 *
 * Lines go to the file named by the system property kv.record, appended one
 * per call in UTF-8, so that lines written by the main, by other Java threads
 * and by host threads calling into Java all end up in one file in the order
 * they happened. Without kv.record the lines go to standard output.
 */
public final class KVFixture {
    private static final Object LOCK = new Object();
    private static final CountDownLatch RELEASE = new CountDownLatch(1);

    private KVFixture() {
    }

    public static void record(String line) {
        synchronized (LOCK) {
            String path = System.getProperty("kv.record");
            if (path == null || path.isEmpty()) {
                System.out.println(line);
                System.out.flush();
                return;
            }
            try (Writer out = new OutputStreamWriter(new FileOutputStream(path, true), StandardCharsets.UTF_8)) {
                out.write(line);
                out.write('\n');
            } catch (IOException e) {
                throw new UncheckedIOException(e);
            }
        }
    }

    public static long longProperty(String name, long fallback) {
        String value = System.getProperty(name);
        if (value == null || value.isEmpty()) {
            return fallback;
        }
        return Long.parseLong(value.trim());
    }

    /** The line an event manager records for one dispatched event. */
    public static String eventLine(int code) {
        Thread t = Thread.currentThread();
        return "event=" + code + " thread=" + t.getName() + " daemon=" + t.isDaemon();
    }

    /** Lets a main blocked in {@link #awaitRelease} go on. */
    public static void release() {
        RELEASE.countDown();
    }

    /** True when released, false when the time ran out. */
    public static boolean awaitRelease(long millis) throws InterruptedException {
        return RELEASE.await(millis, TimeUnit.MILLISECONDS);
    }
}
