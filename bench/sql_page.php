<?php
// A database-bound page: 200 statements against SQLite in memory, as a shop page that
// stores an order and reads its catalogue would run them. Half go through PDO, half
// through SQLite3; prepared statements with bound values and plain queries alike.

declare(strict_types=1);

// 1 CREATE, BEGIN, 40 prepared INSERTs, COMMIT, 50 prepared SELECTs, 5 plain SELECTs,
// 2 plain UPDATEs: 100 statements.
function pdo_part(): int
{
    $db = new PDO('sqlite::memory:');
    $db->setAttribute(PDO::ATTR_ERRMODE, PDO::ERRMODE_EXCEPTION);
    $db->exec('CREATE TABLE products (id INTEGER PRIMARY KEY, name TEXT, category TEXT, price REAL)');
    $db->beginTransaction();
    $insert = $db->prepare('INSERT INTO products (id, name, category, price) VALUES (:id, :name, :category, :price)');
    for ($id = 1; $id <= 40; $id++) {
        $insert->bindValue(':id', $id, PDO::PARAM_INT);
        $insert->bindValue(':name', "Product $id");
        $insert->bindValue(':category', $id % 3 === 0 ? 'garden' : 'kitchen');
        $insert->bindValue(':price', (string) (1.25 * $id));
        $insert->execute();
    }
    $db->commit();
    $lookup = $db->prepare('SELECT name, price FROM products WHERE id = ?');
    $total = 0;
    for ($i = 0; $i < 50; $i++) {
        $lookup->execute([1 + ($i * 7) % 40]);
        $total += (int) $lookup->fetch(PDO::FETCH_ASSOC)['price'];
    }
    foreach (['garden', 'kitchen', 'garden', 'kitchen', 'garden'] as $category) {
        $total += count($db->query("SELECT id FROM products WHERE category = '$category' ORDER BY price")->fetchAll());
    }
    $total += $db->exec("UPDATE products SET price = price * 1.1 WHERE category = 'garden'");
    $total += $db->exec("UPDATE products SET name = upper(name) WHERE id < 10");
    return $total;
}

// 1 CREATE, 40 prepared INSERTs, 45 prepared SELECTs, 10 plain SELECTs, 4 querySingle:
// 100 statements.
function sqlite3_part(): int
{
    $db = new SQLite3(':memory:');
    $db->exec('CREATE TABLE orders (id INTEGER PRIMARY KEY, customer INTEGER, total REAL, note TEXT)');
    $insert = $db->prepare('INSERT INTO orders (customer, total, note) VALUES (?, ?, ?)');
    for ($i = 0; $i < 40; $i++) {
        $insert->bindValue(1, $i % 7, SQLITE3_INTEGER);
        $insert->bindValue(2, 9.5 * $i, SQLITE3_FLOAT);
        $insert->bindValue(3, "order for customer " . ($i % 7));
        $insert->execute();
    }
    $byCustomer = $db->prepare('SELECT total FROM orders WHERE customer = :customer AND total > :least');
    $total = 0;
    for ($i = 0; $i < 45; $i++) {
        $byCustomer->bindValue(':customer', $i % 7, SQLITE3_INTEGER);
        $byCustomer->bindValue(':least', 20.0, SQLITE3_FLOAT);
        $rows = $byCustomer->execute();
        while ($row = $rows->fetchArray(SQLITE3_NUM)) {
            $total += (int) $row[0];
        }
    }
    for ($customer = 0; $customer < 10; $customer++) {
        $rows = $db->query("SELECT id, total FROM orders WHERE customer = $customer ORDER BY total DESC LIMIT 3");
        while ($row = $rows->fetchArray(SQLITE3_ASSOC)) {
            $total += $row['id'];
        }
    }
    foreach (['count(*)', 'max(total)', 'min(total)', 'sum(customer)'] as $aggregate) {
        $total += (int) $db->querySingle("SELECT $aggregate FROM orders");
    }
    return $total;
}

echo 'checksum ', pdo_part() + sqlite3_part(), "\n";
