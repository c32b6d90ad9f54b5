// `veltro-feed server-config`: a ready web server configuration for an update directory, made from
// the tested templates of docs/nginx and docs/apache, which the build embeds into the program (so
// the installed program needs no docs/ of its own and prints what the tests run).
#pragma once

#include <string>
#include <string_view>

enum class WebServer { nginx, apache };

// The site to configure. Each text is checked by make_server_config.
struct ServerSite {
    WebServer server = WebServer::nginx;
    std::string_view root;   // web root; the feed lives in <root>/update/, often a link that
                             // scripts/publish-swap switches
    std::string_view port;   // decimal, 1 to server_port_max
    std::string_view prefix; // where the server keeps its pid file, logs and temporary files;
                             // empty: the server's default_prefix
    // HTTPS: the certificate chain file and its key (PEM); both empty for plain HTTP.
    std::string_view tls_cert;
    std::string_view tls_key;
};

inline constexpr unsigned server_port_max = 65535;
// The URL path of the update directory: every updater's URL ends in it (scripts/release).
inline constexpr std::string_view served_path = "/update/";

// The server's directory for run-time files when the site names none.
[[nodiscard]] std::string_view default_prefix(WebServer server);

// The template the build embedded for the server, its @...@ fields unfilled.
[[nodiscard]] std::string_view server_template(WebServer server);

// The configuration for `site`: the server's template with every field filled in. The workers of
// a server started by root run as Debian's web server user, www-data, which must be able to read
// the root.
// Returns
// - 1 with `config` set;
// - 0 with `error` naming the option and the rule it breaks: the root, the prefix, the certificate
//   or the key is not an absolute path below / that the configuration can hold as it is (no line
//   break, quote, space, or a byte the server's syntax reads as its own: ; { } # $ \); the port
//   is not a number from 1 to server_port_max; only one of a certificate and a key is given.
// With a certificate and a key the server speaks HTTPS alone, TLS 1.2 or later, on that port: the
// template's @TLS@ lines are kept and its @HTTP@ lines dropped; else the other way round.
[[nodiscard]] int make_server_config(const ServerSite &site, std::string &config,
                                     std::string &error);
