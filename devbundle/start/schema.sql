-- Schema of the development site's database (table prefix cp_). Loaded into
-- a scratch server at bundle-assembly time and dumped with mariadb-dump, so
-- the start content is the real tool's output.
SET NAMES utf8mb4;
SET time_zone = '+00:00';

CREATE TABLE cp_users (
  id INT NOT NULL AUTO_INCREMENT,
  name VARCHAR(400) NOT NULL DEFAULT '',
  username VARCHAR(150) NOT NULL DEFAULT '',
  email VARCHAR(100) NOT NULL DEFAULT '',
  password VARCHAR(100) NOT NULL DEFAULT '',
  block TINYINT NOT NULL DEFAULT 0,
  sendEmail TINYINT DEFAULT 0,
  registerDate DATETIME NOT NULL,
  lastvisitDate DATETIME NULL DEFAULT NULL,
  activation VARCHAR(100) NOT NULL DEFAULT '',
  params TEXT NOT NULL,
  lastResetTime DATETIME NULL DEFAULT NULL,
  resetCount INT NOT NULL DEFAULT 0,
  otpKey VARCHAR(1000) NOT NULL DEFAULT '',
  otep VARCHAR(1000) NOT NULL DEFAULT '',
  requireReset TINYINT NOT NULL DEFAULT 0,
  authProvider VARCHAR(100) NOT NULL DEFAULT '',
  PRIMARY KEY (id),
  UNIQUE KEY idx_username (username),
  KEY idx_block (block),
  KEY email (email)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE cp_usergroups (
  id INT UNSIGNED NOT NULL AUTO_INCREMENT,
  parent_id INT UNSIGNED NOT NULL DEFAULT 0,
  lft INT NOT NULL DEFAULT 0,
  rgt INT NOT NULL DEFAULT 0,
  title VARCHAR(100) NOT NULL DEFAULT '',
  PRIMARY KEY (id),
  UNIQUE KEY idx_usergroup_parent_title_lookup (parent_id, title)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE cp_user_usergroup_map (
  user_id INT UNSIGNED NOT NULL DEFAULT 0,
  group_id INT UNSIGNED NOT NULL DEFAULT 0,
  PRIMARY KEY (user_id, group_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE cp_session (
  session_id VARBINARY(192) NOT NULL,
  client_id TINYINT UNSIGNED DEFAULT NULL,
  guest TINYINT UNSIGNED DEFAULT 1,
  time INT NOT NULL DEFAULT 0,
  data MEDIUMTEXT,
  userid INT DEFAULT 0,
  username VARCHAR(150) DEFAULT '',
  PRIMARY KEY (session_id),
  KEY userid (userid),
  KEY time (time)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE cp_categories (
  id INT NOT NULL AUTO_INCREMENT,
  parent_id INT UNSIGNED NOT NULL DEFAULT 0,
  title VARCHAR(255) NOT NULL,
  alias VARCHAR(400) NOT NULL DEFAULT '',
  extension VARCHAR(50) NOT NULL DEFAULT '',
  published TINYINT NOT NULL DEFAULT 0,
  description MEDIUMTEXT,
  params TEXT,
  created_time DATETIME NOT NULL,
  PRIMARY KEY (id),
  KEY idx_alias (alias(100))
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE cp_content (
  id INT UNSIGNED NOT NULL AUTO_INCREMENT,
  title VARCHAR(255) NOT NULL DEFAULT '',
  alias VARCHAR(400) NOT NULL DEFAULT '',
  introtext MEDIUMTEXT NOT NULL,
  `fulltext` MEDIUMTEXT NOT NULL,
  state TINYINT NOT NULL DEFAULT 0,
  catid INT UNSIGNED NOT NULL DEFAULT 0,
  created DATETIME NOT NULL,
  created_by INT UNSIGNED NOT NULL DEFAULT 0,
  images TEXT NOT NULL,
  featured TINYINT UNSIGNED NOT NULL DEFAULT 0,
  hits INT UNSIGNED NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY idx_state (state),
  KEY idx_catid (catid)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE cp_extensions (
  extension_id INT NOT NULL AUTO_INCREMENT,
  package_id INT NOT NULL DEFAULT 0,
  name VARCHAR(100) NOT NULL,
  type VARCHAR(20) NOT NULL,
  element VARCHAR(100) NOT NULL,
  folder VARCHAR(100) NOT NULL DEFAULT '',
  client_id TINYINT NOT NULL,
  enabled TINYINT NOT NULL DEFAULT 1,
  access INT UNSIGNED NOT NULL DEFAULT 1,
  protected TINYINT NOT NULL DEFAULT 0,
  manifest_cache TEXT NOT NULL,
  params TEXT NOT NULL,
  ordering INT DEFAULT 0,
  state INT DEFAULT 0,
  PRIMARY KEY (extension_id),
  UNIQUE KEY idx_type_element_folder_client (type, element, folder, client_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE cp_modules (
  id INT NOT NULL AUTO_INCREMENT,
  title VARCHAR(100) NOT NULL DEFAULT '',
  content TEXT,
  ordering INT NOT NULL DEFAULT 0,
  position VARCHAR(50) NOT NULL DEFAULT '',
  published TINYINT NOT NULL DEFAULT 0,
  module VARCHAR(50) DEFAULT NULL,
  showtitle TINYINT UNSIGNED NOT NULL DEFAULT 1,
  params TEXT NOT NULL,
  client_id TINYINT NOT NULL DEFAULT 0,
  PRIMARY KEY (id),
  KEY idx_module (module, published)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE cp_template_styles (
  id INT UNSIGNED NOT NULL AUTO_INCREMENT,
  template VARCHAR(50) NOT NULL DEFAULT '',
  client_id TINYINT UNSIGNED NOT NULL DEFAULT 0,
  home CHAR(7) NOT NULL DEFAULT '0',
  title VARCHAR(255) NOT NULL DEFAULT '',
  params TEXT NOT NULL,
  PRIMARY KEY (id),
  KEY idx_template (template)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE cp_scheduler_tasks (
  id INT UNSIGNED NOT NULL AUTO_INCREMENT,
  title VARCHAR(255) NOT NULL,
  type VARCHAR(128) NOT NULL,
  execution_rules TEXT,
  state TINYINT NOT NULL DEFAULT 0,
  last_execution DATETIME DEFAULT NULL,
  next_execution DATETIME DEFAULT NULL,
  params MEDIUMTEXT NOT NULL,
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE cp_action_logs (
  id INT UNSIGNED NOT NULL AUTO_INCREMENT,
  message_language_key VARCHAR(255) NOT NULL DEFAULT '',
  message TEXT NOT NULL,
  log_date DATETIME NOT NULL,
  extension VARCHAR(50) NOT NULL DEFAULT '',
  user_id INT NOT NULL DEFAULT 0,
  item_id INT NOT NULL DEFAULT 0,
  ip_address VARCHAR(40) NOT NULL DEFAULT '0.0.0.0',
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- The component's apps, as its app manager records them.
CREATE TABLE cp_corvane_addons (
  id VARCHAR(64) NOT NULL,
  version VARCHAR(32) NOT NULL,
  enabled TINYINT NOT NULL DEFAULT 1,
  installed DATETIME NOT NULL,
  params TEXT NOT NULL,
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- The core's rate limits: one row per client and bucket.
CREATE TABLE cp_corvane_ratelimits (
  id INT UNSIGNED NOT NULL AUTO_INCREMENT,
  bucket VARCHAR(191) NOT NULL,
  client_hash BINARY(32) NOT NULL,
  hits INT UNSIGNED NOT NULL DEFAULT 0,
  window_start DATETIME NOT NULL,
  PRIMARY KEY (id),
  UNIQUE KEY bucket_client (bucket, client_hash)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- Private tables of the feedback app.
CREATE TABLE cp_corvane_feedback_reports (
  id INT UNSIGNED NOT NULL AUTO_INCREMENT,
  created DATETIME NOT NULL,
  reporter_name VARCHAR(255) NOT NULL DEFAULT '',
  reporter_email VARCHAR(255) DEFAULT NULL,
  message MEDIUMTEXT NOT NULL,
  meta JSON DEFAULT NULL,
  extra JSON NOT NULL DEFAULT '{}',
  screenshot MEDIUMBLOB DEFAULT NULL,
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE cp_corvane_feedback_settings (
  name VARCHAR(64) NOT NULL,
  value TEXT DEFAULT NULL,
  PRIMARY KEY (name)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- The gallery app's items: a generated column, FLOAT, BIT and binary data.
CREATE TABLE cp_corvane_gallery_items (
  id INT UNSIGNED NOT NULL AUTO_INCREMENT,
  title VARCHAR(255) NOT NULL,
  caption TEXT NOT NULL,
  width INT UNSIGNED NOT NULL,
  height INT UNSIGNED NOT NULL,
  aspect DECIMAL(10,4) AS (width / height) PERSISTENT,
  pixels BIGINT UNSIGNED AS (width * height) VIRTUAL,
  score FLOAT NOT NULL DEFAULT 0,
  flags BIT(4) NOT NULL DEFAULT b'0000',
  checksum VARBINARY(32) NOT NULL DEFAULT '',
  thumbnail BLOB,
  created TIMESTAMP NOT NULL DEFAULT '2026-01-01 00:00:00',
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE SQL SECURITY INVOKER VIEW cp_content_published AS
  SELECT id, title, alias, catid, created FROM cp_content WHERE state = 1;
