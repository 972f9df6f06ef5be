# HTTP clients: proxies and TLS flavours from the settings; the requests are
# performed by a transport (libcurl, in src/pvks_http/curl).
qx_module(qx_pvks_http DIR src/pvks_http DEPS qx_pvk_common qx_config)
