# MariaDB settings of a playground's server (development bundle). The
# supervisor always puts the server on the playground's own socket without
# networking, whatever stands here.
[mysqld]
datadir = {{PG}}/db
tmpdir = {{TMP}}
character-set-server = utf8mb4
collation-server = utf8mb4_unicode_ci
innodb_flush_log_at_trx_commit = 2
max_allowed_packet = 64M
# A playground's server holds one small site, and every further running
# playground pays for its server's memory again: the caches and threads that
# sit idle at their defaults are cut to what such a site uses. The buffer
# pool's smallest size still holds a demo site's pages (its page descriptors
# and hash are made for the whole size at start); the redo log's buffer
# takes no less than 2M; the query cache is off, so it gets no memory; one
# thread each does the reads, writes and purge of a site this size.
innodb_buffer_pool_size = 6M
key_buffer_size = 64K
innodb_log_buffer_size = 2M
aria_pagecache_buffer_size = 1M
query_cache_size = 0
table_open_cache_instances = 1
innodb_read_io_threads = 1
innodb_write_io_threads = 1
innodb_purge_threads = 1
# Reads and writes through the system's cache, each write made durable by an
# fsync as before. A new playground's data folder is copied in right before
# its server's first start: the server's default (O_DIRECT) read those
# freshly written pages from the disk one by one, about 40 ms of every
# create and restore; through the cache they are at hand.
innodb_flush_method = fsync
