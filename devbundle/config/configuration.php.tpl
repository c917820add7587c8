<?php
// Site configuration, written by the playground supervisor from the bundle's
// template when a playground is made. The supervisor edits single settings
// line by line; keep every setting on one `public $name = '...';` line.
class JConfig
{
	public $sitename = '{{SITENAME}}';
	public $dbtype = 'mysqli';
	public $host = '{{DB_HOST}}';
	public $user = '{{DB_USER}}';
	public $password = '{{DB_PASSWORD}}';
	public $db = '{{DB_NAME}}';
	public $dbprefix = '{{DB_PREFIX}}';
	public $secret = '{{SECRET}}';
	public $tmp_path = '{{TMP_PATH}}';
	public $log_path = '{{LOG_PATH}}';
	public $mailonline = '0';
	public $lifetime = '120';
	public $offline = '0';
}
