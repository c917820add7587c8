-- Rows every start holds: groups, the extensions the release ships, their
-- modules and template styles, and the component's installed apps. Version
-- tokens (two at signs, VERSION:<id> or CORE_VERSION, two at signs) are
-- filled in by the bundle tools.
INSERT INTO cp_usergroups (id, parent_id, lft, rgt, title) VALUES
(1,0,1,18,'Public'),(2,1,8,15,'Registered'),(3,2,9,14,'Author'),(4,3,10,13,'Editor'),
(5,4,11,12,'Publisher'),(6,1,4,7,'Manager'),(7,6,5,6,'Administrator'),(8,1,16,17,'Super Users'),
(9,1,2,3,'Guest');

INSERT INTO cp_categories (id, parent_id, title, alias, extension, published, description, params, created_time) VALUES
(2,0,'Uncategorised','uncategorised','com_content',1,'','{}','2026-01-01 00:00:00');

INSERT INTO cp_extensions (extension_id, name, type, element, folder, client_id, enabled, protected, manifest_cache, params) VALUES
(1,'com_content','component','com_content','',1,1,1,'{"version":"5.2.0"}','{"show_title":"1"}'),
(2,'com_users','component','com_users','',1,1,1,'{"version":"5.2.0"}','{"allowUserRegistration":"0"}'),
(10,'com_corvane','component','com_corvane','',1,1,0,'{"version":"@@CORE_VERSION@@"}','{"apiKey":"ck_dev_9f8e7d6c5b4a","smtp":{"host":"mail.example.com","password":"smtp-dev-secret"},"theme":"light"}'),
(11,'plg_system_corvaneplayground','plugin','corvaneplayground','system',0,1,0,'{"version":"@@VERSION:plg_system_corvaneplayground@@"}','{"signinSecret":"plg-dev-secret","lifetime":"60"}'),
(12,'plg_system_cache','plugin','cache','system',0,0,0,'{"version":"5.2.0"}','{"browsercache":"0"}'),
(13,'mod_corvane_feedback','module','mod_corvane_feedback','',0,1,0,'{"version":"@@VERSION:feedback@@"}','{}'),
(14,'mod_custom','module','mod_custom','',0,1,0,'{"version":"5.2.0"}','{}'),
(15,'corvanedemo','template','corvanedemo','',0,1,0,'{"version":"@@VERSION:corvanedemo@@","corvane":true}','{}'),
(16,'German (de-DE)','language','de-DE','',0,1,0,'{"version":"@@VERSION:de-DE@@","corvane":true}','{}'),
(17,'pkg_corvane','package','pkg_corvane','',0,1,0,'{"version":"@@CORE_VERSION@@"}','{}');

INSERT INTO cp_modules (id, title, content, ordering, position, published, module, showtitle, params, client_id) VALUES
(1,'Feedback','',1,'sidebar',1,'mod_corvane_feedback',1,'{"notifyEmail":"owner@example.com","layout":"default"}',0),
(2,'Welcome','<p>Welcome to the playground.</p>',2,'sidebar',1,'mod_custom',1,'{"prepare_content":"0"}',0);

INSERT INTO cp_template_styles (id, template, client_id, home, title, params) VALUES
(1,'corvanedemo',0,'1','Corvane Demo - Default','{"color":"blue","analytics":{"id":"G-DEV12345","anonymize":"1"}}');

INSERT INTO cp_corvane_addons (id, version, enabled, installed, params) VALUES
('feedback','@@VERSION:feedback@@',1,'2026-01-01 00:00:00','{}'),
('gallery','@@VERSION:gallery@@',1,'2026-01-01 00:00:00','{}');

INSERT INTO cp_corvane_feedback_settings (name, value) VALUES
('notify','1');
