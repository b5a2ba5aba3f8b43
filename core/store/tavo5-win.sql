INSERT INTO "Roles" ("ID", "Name", "Description", "Deleted") VALUES (1, 'Администратор', 'Администратор системы, обладает всеми правами доступа', 'false');
INSERT INTO "Users" ("Name", "Password", "FirstName", "Surname", "LastName", "Position", "RoleID", "Deleted") VALUES ('Администратор', '', '', '', '', '', 1, 'false');
