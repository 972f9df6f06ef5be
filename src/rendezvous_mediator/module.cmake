# The rendezvous restart request raised by option changes.
qx_module(qx_rendezvous_mediator DIR src/rendezvous_mediator DEPS qx_log)
