/* A Jetty handler that ends the Java application from inside: a request for
 * /exit/<n> is answered, then System.exit(n) runs on a thread of its own, so
 * that Jetty's shutdown hook stops the server as any exit would. Other
 * requests are left to the next handler. */
package Korvane;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import javax.servlet.http.HttpServletRequest;
import javax.servlet.http.HttpServletResponse;
import org.eclipse.jetty.server.Request;
import org.eclipse.jetty.server.handler.AbstractHandler;

public final class ExitHandler extends AbstractHandler {
    private static final String PREFIX = "/exit/";

    @Override
    public void handle(String target, Request baseRequest, HttpServletRequest request,
                       HttpServletResponse response) throws IOException {
        if (!target.startsWith(PREFIX))
            return;
        int code = Integer.parseInt(target.substring(PREFIX.length()));
        byte[] body = ("exiting with " + code + "\n").getBytes(StandardCharsets.US_ASCII);
        response.setStatus(HttpServletResponse.SC_OK);
        response.setContentType("text/plain");
        response.setContentLength(body.length);
        response.getOutputStream().write(body);
        response.flushBuffer();
        baseRequest.setHandled(true);
        Thread exit = new Thread(() -> System.exit(code), "ExitHandler");
        exit.start();
    }
}
