-- Example content of the "demo" start: articles, categories, a few accounts
-- (their passwords are random and unknown; the playground's administrator is
-- added at creation), and data of every kind the export cleaning removes.
INSERT INTO cp_users (id, name, username, email, password, block, sendEmail, registerDate, lastvisitDate, activation, params, otpKey, otep, requireReset) VALUES
(1,'Olivia Owner','owner','owner@example.com','$2y$10$9.WhOwJXS3mlFiH.eJKhJ.MlLtpYlRSDAhCpuwyZByL3zLCCYXaD6',0,1,'2026-01-02 09:00:00','2026-03-01 10:00:00','','{"admin_language":"en-GB"}','',''  ,0),
(2,'Emma Editor','editor','emma.editor@example.com','$2y$10$jHeg4q.cGHxpS8iGH/gKJOyhfkMbW9qmuGdR75jOXu3FrvkTOe4wq',0,0,'2026-01-03 09:00:00',NULL,'','{}','totp-seed-dev','',0),
(3,'Alan O''Author','author','alan.author@example.org','$2y$10$uvEZ/t8gLGU6XHTqA/Iv9u2JOYUZtJKX6V0A6MdxBpv.4pFtMPrbO',1,0,'2026-01-04 09:00:00',NULL,'a1b2c3d4','{}','','',1);

INSERT INTO cp_user_usergroup_map (user_id, group_id) VALUES (1,8),(2,4),(3,3);

INSERT INTO cp_session (session_id, client_id, guest, time, data, userid, username) VALUES
(0x6465762d73657373696f6e2d6f6e65,1,0,1767261600,'{"token":"0123456789abcdef0123456789abcdef"}',1,'owner'),
(0x6465762d73657373696f6e2d74776f,0,1,1767261700,'{}',0,'');

INSERT INTO cp_categories (id, parent_id, title, alias, extension, published, description, params, created_time) VALUES
(8,0,'News','news','com_content',1,'<p>What happens on the playground.</p>','{}','2026-01-05 08:00:00'),
(9,0,'Guides','guides','com_content',1,'<p>How things work.</p>','{}','2026-01-05 08:05:00');

INSERT INTO cp_content (id, title, alias, introtext, `fulltext`, state, catid, created, created_by, images, featured, hits) VALUES
(1,'Welcome to the playground','welcome','<p>This site is a <strong>playground</strong>: change anything, nothing here is public.</p>','<p>Reset it when you are done.</p>',1,8,'2026-01-06 10:00:00',1,'{"image_intro":"images/articles/harbour.svg"}',1,12),
(2,'Quotes, backslashes; and semicolons','quotes','<p>It''s "quoted"; a backslash \\ stays; so does -- a dash and /* this */ and # that.</p>','Line one\nLine two\r\nA tab\there; and a NUL-free end;',1,9,'2026-01-07 11:30:00',2,'{}',0,3),
(3,'A draft that is not published','draft','<p>Work in progress.</p>','',0,9,'2026-01-08 12:00:00',2,'{}',0,0),
(4,'Unicode: Grüße, 日本語, emoji 🎈','unicode','<p>Ünïcödé text survives a dump and a load.</p>','',1,8,'2026-01-09 13:00:00',1,'{}',0,7);

INSERT INTO cp_scheduler_tasks (id, title, type, execution_rules, state, last_execution, next_execution, params) VALUES
(1,'Send the newsletter','plg_task_newsletter','{"rule-type":"interval-hours","interval-hours":"24"}',1,'2026-02-01 00:00:00','2026-02-02 00:00:00','{"recipients":"list@example.com","token":"task-dev-token"}'),
(2,'Clean the cache','plg_task_cache','{"rule-type":"interval-days","interval-days":"7"}',0,NULL,NULL,'{}');

INSERT INTO cp_action_logs (id, message_language_key, message, log_date, extension, user_id, item_id, ip_address) VALUES
(1,'PLG_ACTIONLOG_JOOMLA_USER_LOGGED_IN','{"username":"owner"}','2026-03-01 10:00:00','com_users',1,1,'198.51.100.7'),
(2,'PLG_ACTIONLOG_JOOMLA_CONTENT_UPDATED','{"title":"Welcome"}','2026-03-01 10:05:00','com_content',1,1,'198.51.100.7');

INSERT INTO cp_corvane_ratelimits (id, bucket, client_hash, hits, window_start) VALUES
(1,'feedback.submit',UNHEX(SHA2('198.51.100.7',256)),3,'2026-03-01 10:00:00'),
(2,'signin',UNHEX(SHA2('203.0.113.9',256)),1,'2026-03-01 10:01:00');

INSERT INTO cp_corvane_feedback_reports (id, created, reporter_name, reporter_email, message, meta, extra, screenshot) VALUES
(1,'2026-03-02 09:00:00','Paula Visitor','paula@example.net','The gallery page loads slowly; is that "expected"?','{"ip":"203.0.113.5","agent":"Firefox/140","page":"/gallery"}','{"browser":{"lang":"de"}}',UNHEX('89504E470D0A1A0A0000000D49484452')),
(2,'2026-03-03 09:30:00','','','Great site!\nThanks.','{"page":"/"}','{}',NULL);

INSERT INTO cp_corvane_feedback_settings (name, value) VALUES
('smtp_password','feedback-dev-smtp'),
('api_token','fb-dev-token-42'),
('greeting','Tell us what you think');

INSERT INTO cp_corvane_gallery_items (id, title, caption, width, height, score, flags, checksum, thumbnail, created) VALUES
(1,'Harbour','A harbour at dawn; boats \\ nets',1600,900,4.7312345,b'1010',UNHEX(SHA2('harbour',256)),UNHEX('00FF10E2803B5C27220A0D1A00'),'2026-01-10 08:00:00'),
(2,'Empty binary','',10,20,0.1,b'0001','',X'','2026-01-11 08:00:00'),
(3,'No thumbnail','line\nfeed',300,300,-12.5e-3,b'1111',UNHEX('00'),NULL,'2026-01-12 08:00:00');
