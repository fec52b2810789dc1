<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="utf-8">
  <title><?= $e($t('products.title', ['category' => ucfirst($category)])) ?> | Shop</title>
  <link rel="stylesheet" href="/assets/shop.css">
</head>
<body>
  <header>
    <nav>
      <a href="<?= $e($url('home')) ?>"><?= $e($t('home')) ?></a> &rsaquo;
      <a href="<?= $e($url('category', ['category' => $category])) ?>"><?= $e(ucfirst($category)) ?></a>
    </nav>
  </header>
  <main>
    <h1><?= $e($t('products.title', ['category' => ucfirst($category)])) ?></h1>
    <p><?= $e($t('products.summary', ['total' => $total, 'stock' => $inStock, 'page' => $page, 'pages' => $pages])) ?></p>
    <table>
      <thead>
        <tr>
<?php foreach (['sku', 'name', 'description', 'tags', 'price', 'stock'] as $column): ?>
          <th><?= $e($t('column.' . $column)) ?></th>
<?php endforeach; ?>
        </tr>
      </thead>
      <tbody>
<?php foreach ($products as $index => $product): ?>
        <tr class="<?= $index % 2 ? 'odd' : 'even' ?>">
          <td><?= $e($product->sku()) ?></td>
          <td><a href="<?= $e($url('product', ['category' => $category, 'slug' => $product->slug()])) ?>"><?= $e($product->name()) ?></a></td>
          <td><?= $e($product->description()) ?></td>
          <td><?= $e(implode(', ', $product->tags())) ?></td>
          <td class="price"><?= $money($product->price()) ?></td>
          <td><?= $product->inStock() ? $e($product->stock()) : '<em>' . $e($t('products.sold_out')) . '</em>' ?></td>
        </tr>
<?php endforeach; ?>
      </tbody>
    </table>
    <footer>
<?php for ($p = 1; $p <= $pages; $p++): ?>
      <a href="<?= $e($url('category', ['category' => $category], ['page' => $p])) ?>"<?= $p === $page ? ' class="current"' : '' ?>><?= $p ?></a>
<?php endfor; ?>
    </footer>
  </main>
  <aside>
    <h2><?= $e($t('tags.popular')) ?></h2>
    <ul>
<?php foreach ($tags as $tag => $count): ?>
      <li><a href="<?= $e($url('tag', ['tag' => $tag])) ?>"><?= $e($tag) ?></a> (<?= $count ?>)</li>
<?php endforeach; ?>
    </ul>
  </aside>
  <script>window.pageState = <?= $state ?>;</script>
</body>
</html>
