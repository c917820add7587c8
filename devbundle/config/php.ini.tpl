; PHP settings of every PHP process of a playground (development bundle).
; PHP runs with an empty PHP_INI_SCAN_DIR, so shared extensions are loaded
; here: mysqlnd before mysqli, which needs it, and the opcode cache, without
; which the opcache settings below and the supervisor's do nothing.
[PHP]
extension_dir = /usr/lib/php/20220829
extension = mysqlnd
extension = mysqli
extension = zip
zend_extension = opcache
memory_limit = 256M
max_execution_time = 120
upload_max_filesize = 64M
post_max_size = 64M
display_errors = Off
log_errors = On
error_log = {{LOGS}}/php.log
upload_tmp_dir = {{TMP}}
sys_temp_dir = {{TMP}}
session.save_path = {{TMP}}
date.timezone = UTC
expose_php = Off
opcache.enable = 1
; A site file changed on disk (by its developer, a restore, new settings)
; is compiled again at the next request, not up to two seconds later.
opcache.revalidate_freq = 0
; No shared interned strings buffer: at start its hash table is cleared and
; PHP's own 3,600 names are copied into it, which every running playground
; pays before a page is shown (measured in the pool's shared memory: 0.68 MB
; with 2M, 0.42 MB with 1M, of which 0.3 MB are the copied names). Without
; it the opcode cache still keeps every compiled script in shared memory,
; each with its own strings, and PHP's own names stay in the master's
; memory, which its workers share.
opcache.interned_strings_buffer = 0
