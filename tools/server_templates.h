// The web server templates of docs/, embedded by the build (tools/server_templates.cpp.in).
#pragma once

#include <string_view>

extern const std::string_view nginx_conf_template;  // docs/nginx/nginx.conf.in
extern const std::string_view apache_conf_template; // docs/apache/apache2.conf.in
