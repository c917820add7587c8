# MariaDB settings of a playground's server (development bundle). The
# supervisor always puts the server on the playground's own socket without
# networking, whatever stands here.
[mysqld]
datadir = {{PG}}/db
tmpdir = {{TMP}}
character-set-server = utf8mb4
collation-server = utf8mb4_unicode_ci
innodb_buffer_pool_size = 64M
innodb_flush_log_at_trx_commit = 2
max_allowed_packet = 64M
# A playground's server holds one small site: the caches that sit idle at
# their defaults (MyISAM's key buffer, Aria's page cache, the redo log's
# buffer) are cut to what such a site uses.
key_buffer_size = 64K
innodb_log_buffer_size = 1M
aria_pagecache_buffer_size = 1M
