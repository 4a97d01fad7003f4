<!DOCTYPE html>
<!-- SPDX-License-Identifier: GPL-3.0-or-later -->
<!-- The launcher shows this page in a 368 × 156 frame: small type, one column, scrolling. -->
<html lang="fr">
<head>
<meta charset="utf-8">
<link rel="icon" href="data:,">
<title>Vellamoria — Nouvelles</title>
<style>
  html, body { margin: 0; padding: 0; }
  body {
    background: #f4e8c8 linear-gradient(#f8efd6, #eddcb0);
    color: #3b2a1a;
    font: 11px/1.35 Georgia, "DejaVu Serif", serif;
    padding: 4px 8px 6px 6px;
  }
  article { border-bottom: 1px solid #c9ad78; padding: 3px 0 5px; }
  article:last-child { border-bottom: none; }
  h2 {
    margin: 0 0 2px;
    color: #700e0e;
    font-size: 12px;
    font-variant: small-caps;
    letter-spacing: 0.3px;
  }
  .date { float: right; color: #8a6d45; font-size: 10px; font-style: italic; margin-left: 6px; }
  .tag {
    display: inline-block; padding: 0 4px; margin-right: 3px; border-radius: 3px;
    color: #fff8e8; font-size: 9px; font-family: "DejaVu Sans", Arial, sans-serif; text-transform: uppercase;
  }
  .maj { background: #2f6b3a; }
  .evt { background: #8a4b0f; }
  .mnt { background: #700e0e; }
  p { margin: 2px 0; }
  ul { margin: 2px 0 0 14px; padding: 0; }
  li { margin: 0; }
  ::-webkit-scrollbar { width: 8px; }
  ::-webkit-scrollbar-track { background: #e6d3a3; }
  ::-webkit-scrollbar-thumb { background: #9c7a45; border-radius: 4px; }
</style>
</head>
<body>
  <article>
    <h2><span class="date">18 mars</span><span class="tag mnt">Maintenance</span>Maintenance du mardi</h2>
    <p>Les royaumes seront fermés mardi de 6&nbsp;h à 9&nbsp;h pour la mise en place du correctif&nbsp;1.4.2.
    Pensez à mettre le jeu à jour avant de vous reconnecter.</p>
  </article>
  <article>
    <h2><span class="date">14 mars</span><span class="tag maj">Mise à jour</span>Les Marais de Brumeval</h2>
    <p>La version 1.4 ouvre une nouvelle contrée au sud de Vellamoria&nbsp;:</p>
    <ul>
      <li>la région des Marais de Brumeval et ses douze quêtes&nbsp;;</li>
      <li>un donjon pour cinq joueurs, la Crypte des Noyés&nbsp;;</li>
      <li>les archers touchent plus souvent à longue portée&nbsp;;</li>
      <li>correction de la quête «&nbsp;L’épée du passeur&nbsp;» qui ne se terminait pas.</li>
    </ul>
  </article>
  <article>
    <h2><span class="date">20 – 27 mars</span><span class="tag evt">Événement</span>La Foire des Lanternes</h2>
    <p>Chaque soir, les lanternes s’allument sur la place de Port-Aubier. Rapportez des mèches
    enchantées aux marchands forains pour gagner la monture «&nbsp;Luciole d’ambre&nbsp;».</p>
  </article>
  <article>
    <h2><span class="date">2 mars</span><span class="tag maj">Correctif</span>Version 1.3.7</h2>
    <p>Le temps de chargement des cartes est réduit, et les sacs ne se vident plus lorsqu’on
    change de personnage. Merci à tous pour vos rapports&nbsp;!</p>
  </article>
</body>
</html>
