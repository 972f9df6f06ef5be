# HTTP clients over libcurl: proxies and TLS flavours from the settings.
qx_module(qx_pvks_http DIR src/pvks_http DEPS qx_pvk_common qx_config qx_sys CURL::libcurl)
