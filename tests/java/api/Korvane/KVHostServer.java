package Korvane;

import java.io.File;

import korvane.host.ServiceHost;

/**
 * A main class that calls the host's Java API as the system property kv.api
 * says, step by step ("ready;sleep=2000;log=2"), and then, unless a step
 * ended it, returns; kv.hook gives the steps of a shutdown hook, registered
 * first. Each call is recorded as "<step>=<result>" ("ready=true",
 * "log=2" once the call has returned). The steps:
 *
 *   hosted               isHosted()
 *   ready                ready()
 *   extendStart=<ms>     extendStart(ms)
 *   extendStop=<ms>      extendStop(ms)
 *   log=<severity>       log(severity, "message at <severity>")
 *   logNull              log(INFORMATION, null)
 *   logLong=<n>          log(WARNING, n characters: "a" and then "b"s)
 *   logChars             log(ERROR, a text with an e acute, U+1F600, U+0000, a lone
 *                        high surrogate and "%1 %s %n" in it)
 *   flood=<n>            log(INFORMATION, "flood <i>") n times
 *   sleep=<ms>           Thread.sleep(ms)
 *   await=<n>            waits until the file <kv.go><n> exists, polling every
 *                        millisecond
 *   block                waits for ever (a server whose main does not return)
 */
public final class KVHostServer {
    private KVHostServer() {
    }

    public static void main(String[] args) throws InterruptedException {
        final String hook = System.getProperty("kv.hook", "");
        if (!hook.isEmpty()) {
            Runtime.getRuntime().addShutdownHook(new Thread(() -> {
                try {
                    run(hook);
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                }
                KVFixture.record("hook=done");
            }, "kv-hook"));
        }
        run(System.getProperty("kv.api", ""));
        KVFixture.record("main=done");
    }

    private static void run(String script) throws InterruptedException {
        for (String step : script.split(";")) {
            if (!step.isEmpty()) {
                KVFixture.record(step + "=" + call(step));
            }
        }
    }

    private static String call(String step) throws InterruptedException {
        int equals = step.indexOf('=');
        String name = equals < 0 ? step : step.substring(0, equals);
        int value = equals < 0 ? 0 : Integer.parseInt(step.substring(equals + 1));
        switch (name) {
        case "hosted":
            return String.valueOf(ServiceHost.isHosted());
        case "ready":
            return String.valueOf(ServiceHost.ready());
        case "extendStart":
            return String.valueOf(ServiceHost.extendStart(value));
        case "extendStop":
            return String.valueOf(ServiceHost.extendStop(value));
        case "log":
            ServiceHost.log(value, "message at " + value);
            return "done";
        case "logNull":
            ServiceHost.log(ServiceHost.INFORMATION, null);
            return "done";
        case "logLong":
            StringBuilder text = new StringBuilder("a");
            while (text.length() < value) {
                text.append('b');
            }
            ServiceHost.log(ServiceHost.WARNING, text.toString());
            return "done";
        case "logChars":
            ServiceHost.log(ServiceHost.ERROR, "caf\u00e9 \ud83d\ude00 nul\u0000 lone\ud800 %1 %s %n");
            return "done";
        case "flood":
            for (int i = 1; i <= value; i++) {
                ServiceHost.log(ServiceHost.INFORMATION, "flood " + i);
            }
            return "done";
        case "sleep":
            Thread.sleep(value);
            return "done";
        case "await":
            File go = new File(System.getProperty("kv.go") + value);
            while (!go.exists()) {
                Thread.sleep(1);
            }
            return "done";
        case "block":
            Thread.sleep(Long.MAX_VALUE);
            return "done";
        default:
            throw new IllegalArgumentException("unknown step " + step);
        }
    }
}
