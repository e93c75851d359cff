package Korvane;

import korvane.host.ServiceHost;
import org.eclipse.jetty.xml.XmlConfiguration;

/**
 * Jetty as a service that says when it is ready: started from its XML
 * configuration by Jetty's own XmlConfiguration.main, which returns once the
 * server has started (its connector listens), and then ready().
 */
public final class ReadyJetty {
    private ReadyJetty() {
    }

    public static void main(String[] args) throws Exception {
        XmlConfiguration.main(args);
        ServiceHost.ready();
    }
}
