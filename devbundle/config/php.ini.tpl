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
; The interned strings' hash table is sized from this buffer and cleared at
; start, so it is paid for in full by every running playground even when
; little of it is used: 8M (the default) costs 2.1 MB of the pool's shared
; memory, 2M 0.5 MB. PHP's own names and this site's take 0.22 MB of what
; is left after a visit of its pages, 1.3 MB stays free. A full buffer is
; no failure: PHP then keeps the further strings per request.
opcache.interned_strings_buffer = 2
