package kvagent;

import java.io.FileOutputStream;
import java.io.IOException;
import java.io.OutputStreamWriter;
import java.io.Writer;
import java.lang.instrument.Instrumentation;
import java.nio.charset.StandardCharsets;

/**
 * A Java agent that writes one line to the record file (the system property
 * kv.record) before main runs: "agent=premain <its argument>".
 */
public final class KVAgent {
    private KVAgent() {
    }

    public static void premain(String args, Instrumentation instrumentation) throws IOException {
        String path = System.getProperty("kv.record");
        try (Writer out = new OutputStreamWriter(new FileOutputStream(path, true), StandardCharsets.UTF_8)) {
            out.write("agent=premain " + args + " redefine=" + instrumentation.isRedefineClassesSupported() + "\n");
        }
    }
}
