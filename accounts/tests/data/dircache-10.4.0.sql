CREATE TABLE DirectoryCacheRoots (root_id INTEGER PRIMARY KEY, root_path %VARCHAR%(255));
CREATE TABLE DirectoryCache (root_id INTEGER NOT NULL REFERENCES DirectoryCacheRoots(root_id),search_path %VARCHAR%(255) %ASCII%, dirname %VARCHAR%(255),depth INTEGER, ownsize %BIGINT%, owncount %BIGINT%, childrensize %BIGINT%, childrencount %BIGINT%, CONSTRAINT root_uniq UNIQUE(root_id,search_path) );
CREATE TABLE DirectoryCacheSchedule (full_path %VARCHAR%(255) %ASCII%, CONSTRAINT full_path_uniq UNIQUE(full_path));
CREATE TABLE DirectoryCacheJournal (start_timestamp INTEGER PRIMARY KEY, full_path %VARCHAR%(255), end_timestamp INTEGER, sleeptime INTEGER, safetime INTEGER, totalcount %BIGINT%,totaldirs %BIGINT%,permiles INTEGER);
CREATE INDEX iroot_id ON DirectoryCache (root_id);
INSERT INTO DirectoryCacheRoots (root_id, root_path) VALUES (1, 'Mail Dir');
INSERT INTO DirectoryCacheRoots (root_id, root_path) VALUES (2, 'Archive Dir');
