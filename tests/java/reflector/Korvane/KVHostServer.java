package Korvane;

import java.lang.reflect.Field;

/**
 * Reads a private field of java.lang.String by reflection and records
 * whether the module system let it: "reflect=opened" when java.base opens
 * java.lang to this class's module (--add-opens), else "reflect=denied".
 */
public final class KVHostServer {
    private KVHostServer() {
    }

    public static void main(String[] args) throws Exception {
        Field value = String.class.getDeclaredField("value");
        try {
            value.setAccessible(true);
            Object bytes = value.get("kv");
            KVFixture.record("reflect=opened " + (bytes instanceof byte[] ? "byte[]" : "other"));
        } catch (RuntimeException e) {
            KVFixture.record("reflect=denied " + e.getClass().getSimpleName());
        }
        KVFixture.record("main-returned");
    }
}
