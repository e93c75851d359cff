package Korvane;

import java.io.FileOutputStream;
import java.io.IOException;
import java.nio.charset.StandardCharsets;

/**
 * The slow initializer's shutdown hook: records "hook=begin", writes
 * "hook ran" to the file kv.hookFile when that is set, records "hook=end".
 */
final class KVHook {
    private KVHook() {
    }

    static void run() {
        KVFixture.record("hook=begin");
        String file = System.getProperty("kv.hookFile");
        if (file != null && !file.isEmpty()) {
            try (FileOutputStream out = new FileOutputStream(file)) {
                out.write("hook ran\n".getBytes(StandardCharsets.UTF_8));
            } catch (IOException e) {
                KVFixture.record("hook=failed " + e);
                return;
            }
        }
        KVFixture.record("hook=end");
    }
}
