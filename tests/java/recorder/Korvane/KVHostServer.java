package Korvane;

import java.io.File;
import java.nio.charset.StandardCharsets;
import java.util.TreeSet;

/**
 * Records what the host handed to main: the arguments (as hex of their UTF-8
 * bytes, so that tests compare bytes), the working directory and the kv.*
 * system properties (in name order). With kv.block=true it then waits for an
 * event manager to release it, or for kv.blockMs milliseconds.
 */
public final class KVHostServer {
    private static final long DEFAULT_BLOCK_MS = 30000;

    private KVHostServer() {
    }

    public static void main(String[] args) throws Exception {
        KVFixture.record("args=" + args.length);
        for (int i = 0; i < args.length; i++) {
            KVFixture.record("arg[" + i + "]=" + hex(args[i].getBytes(StandardCharsets.UTF_8)));
        }
        KVFixture.record("cwd=" + System.getProperty("user.dir"));
        KVFixture.record("canon=" + new File(".").getCanonicalPath());
        TreeSet<String> names = new TreeSet<>(System.getProperties().stringPropertyNames());
        for (String name : names) {
            if (name.startsWith("kv.")) {
                KVFixture.record("prop:" + name + "=" + System.getProperty(name));
            }
        }
        if ("true".equals(System.getProperty("kv.block"))) {
            KVFixture.record("block=waiting");
            boolean released = KVFixture.awaitRelease(KVFixture.longProperty("kv.blockMs", DEFAULT_BLOCK_MS));
            KVFixture.record(released ? "block=released" : "block=timeout");
        }
        KVFixture.record("main-returned");
    }

    private static String hex(byte[] bytes) {
        StringBuilder text = new StringBuilder(bytes.length * 2);
        for (byte b : bytes) {
            text.append(Character.forDigit((b >> 4) & 0xf, 16)).append(Character.forDigit(b & 0xf, 16));
        }
        return text.toString();
    }
}
