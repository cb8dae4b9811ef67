// A stand-in for LanguageTool's HTTP server, for the engine's tests only: the same class name and
// command line, and the three requests the engine makes. It finds one kind of problem, a word
// written twice in a row, and reports it the way the real server reports its matches.
//
// Environment, for the tests of the start-up wait:
//   VANTREL_LT_STANDIN_BUSY=N   answer /v2/languages with 503 the first N times
//   VANTREL_LT_STANDIN_BUSY=-1  never answer it with success
//   VANTREL_LT_STANDIN_QUIT_MARK=FILE  write FILE when asked to quit
package org.languagetool.server;

import com.sun.net.httpserver.HttpExchange;
import com.sun.net.httpserver.HttpServer;
import java.io.IOException;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.URLDecoder;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.atomic.AtomicInteger;

public class HTTPServer {
    private static final Set<String> LANGUAGES = Set.of("en", "en-US", "en-GB", "es", "es-ES", "auto");

    public static void main(String[] args) throws IOException {
        int port = -1;
        for (int i = 0; i < args.length; i++) {
            if (args[i].equals("--port") && i + 1 < args.length) {
                port = Integer.parseInt(args[++i]);
            } else {
                System.err.println("Unknown option: " + args[i]);
                System.exit(2);
            }
        }
        if (port < 0) {
            System.err.println("Usage: HTTPServer --port N");
            System.exit(2);
        }
        String busyText = System.getenv("VANTREL_LT_STANDIN_BUSY");
        final int busy = busyText == null ? 0 : Integer.parseInt(busyText);
        final AtomicInteger asked = new AtomicInteger();
        HttpServer server = HttpServer.create(new InetSocketAddress(InetAddress.getLoopbackAddress(), port), 16);
        server.createContext("/v2/languages", ex -> {
            int n = asked.incrementAndGet();
            if (busy < 0 || n <= busy) {
                send(ex, 503, "text/plain", "starting");
            } else {
                send(ex, 200, "application/json",
                     "[{\"name\":\"English (US)\",\"code\":\"en\",\"longCode\":\"en-US\"},"
                     + "{\"name\":\"Spanish\",\"code\":\"es\",\"longCode\":\"es\"}]");
            }
        });
        server.createContext("/v2/quit", ex -> {
            String mark = System.getenv("VANTREL_LT_STANDIN_QUIT_MARK");
            if (mark != null) java.nio.file.Files.writeString(java.nio.file.Path.of(mark), "quit");
            send(ex, 200, "text/plain", "bye");
            new Thread(() -> System.exit(0)).start();
        });
        server.createContext("/v2/check", HTTPServer::check);
        server.start();
    }

    private static void check(HttpExchange ex) throws IOException {
        if (!ex.getRequestMethod().equals("POST")) {
            send(ex, 405, "text/plain", "POST only");
            return;
        }
        String body = new String(ex.getRequestBody().readAllBytes(), StandardCharsets.UTF_8);
        Map<String, String> form = new HashMap<>();
        for (String pair : body.split("&")) {
            if (pair.isEmpty()) continue;
            int eq = pair.indexOf('=');
            String k = URLDecoder.decode(eq < 0 ? pair : pair.substring(0, eq), StandardCharsets.UTF_8);
            String v = eq < 0 ? "" : URLDecoder.decode(pair.substring(eq + 1), StandardCharsets.UTF_8);
            form.put(k, v);
        }
        String text = form.get("text");
        String language = form.get("language");
        if (text == null || language == null) {
            send(ex, 400, "text/plain", "Error: Missing 'text' or 'language' parameter");
            return;
        }
        if (!LANGUAGES.contains(language)) {
            send(ex, 400, "text/plain", "Error: '" + language + "' is not a language code known to LanguageTool.");
            return;
        }
        int[] cps = text.codePoints().toArray();
        List<int[]> words = new ArrayList<>();  // start, end (code points)
        for (int i = 0; i < cps.length;) {
            if (Character.isLetter(cps[i])) {
                int s = i;
                while (i < cps.length && Character.isLetter(cps[i])) i++;
                words.add(new int[] {s, i});
            } else {
                i++;
            }
        }
        StringBuilder out = new StringBuilder("{\"software\":{\"name\":\"LanguageTool\",\"version\":\"6.6\"},\"matches\":[");
        boolean first = true;
        for (int w = 1; w < words.size(); w++) {
            int[] a = words.get(w - 1), b = words.get(w);
            String wa = new String(cps, a[0], a[1] - a[0]);
            String wb = new String(cps, b[0], b[1] - b[0]);
            boolean onlySpace = true;
            for (int i = a[1]; i < b[0]; i++) if (cps[i] != ' ') onlySpace = false;
            if (!onlySpace || !wa.equalsIgnoreCase(wb)) continue;
            if (!first) out.append(',');
            first = false;
            out.append("{\"message\":\"Possible typo: you repeated a word\",\"shortMessage\":\"Word repetition\",")
               .append("\"replacements\":[{\"value\":").append(quote(wa)).append("}],")
               .append("\"offset\":").append(a[0]).append(",\"length\":").append(b[1] - a[0]).append(',')
               .append("\"context\":{\"text\":").append(quote(new String(cps, Math.max(0, a[0] - 20), Math.min(cps.length, b[1] + 20) - Math.max(0, a[0] - 20))))
               .append(",\"offset\":").append(Math.min(20, a[0])).append(",\"length\":").append(b[1] - a[0]).append("},")
               .append("\"rule\":{\"id\":\"ENGLISH_WORD_REPEAT_RULE\",\"description\":\"Word repetition\",")
               .append("\"issueType\":\"duplication\",\"category\":{\"id\":\"MISC\",\"name\":\"Miscellaneous\"}}}");
        }
        out.append("],\"language\":{\"name\":\"x\",\"code\":").append(quote(language)).append("}}");
        send(ex, 200, "application/json", out.toString());
    }

    private static String quote(String s) {
        StringBuilder b = new StringBuilder("\"");
        for (char c : s.toCharArray()) {
            if (c == '"' || c == '\\') b.append('\\').append(c);
            else if (c < 0x20) b.append(String.format("\\u%04x", (int) c));
            else b.append(c);
        }
        return b.append('"').toString();
    }

    private static void send(HttpExchange ex, int status, String type, String body) throws IOException {
        byte[] bytes = body.getBytes(StandardCharsets.UTF_8);
        ex.getResponseHeaders().set("Content-Type", type);
        ex.sendResponseHeaders(status, bytes.length);
        try (OutputStream os = ex.getResponseBody()) {
            os.write(bytes);
        }
    }
}
