"""Velko: remote operation of robots over the cloud relay fabric."""
